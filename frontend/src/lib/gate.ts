import { errorText } from '../api/error-text';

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

// Logout ends the session on disk first: when that fails the agent is still signed in and
// unlocked, so the screen stays where it was and shows why.
export async function runLogout(logout: () => Promise<unknown>): Promise<{ signedOut: boolean; error: string }> {
  try {
    await logout();
    return { signedOut: true, error: '' };
  } catch (err) {
    return { signedOut: false, error: errorText(err, 'Logout failed') };
  }
}
