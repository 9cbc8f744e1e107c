// Which screen the root shows: sign-in, then the local password, then enrollment. A failed gate
// command counts as a negative answer for its gate.
export type GateState = 'loading' | 'login' | 'unlock' | 'enroll' | 'shell';

export interface GateCommands {
  getAuthToken(): Promise<unknown>;
  isDatabaseUnlocked(): Promise<unknown>;
  isEnrolled(): Promise<unknown>;
}

export async function checkGates(commands: GateCommands): Promise<GateState> {
  try {
    await commands.getAuthToken();
  } catch {
    return 'login';
  }
  try {
    if ((await commands.isDatabaseUnlocked()) !== true) return 'unlock';
  } catch {
    return 'unlock';
  }
  try {
    if ((await commands.isEnrolled()) !== true) return 'enroll';
  } catch {
    return 'enroll';
  }
  return 'shell';
}
