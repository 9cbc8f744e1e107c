// Session commands: the sign-in and password gates, logout. The root component and the gate
// screens call these directly, outside the `api` object.
import { call } from './call';

export const getAuthToken = () => call<string>('get_auth_token');
export const login = (email: string, password: string) => call<unknown>('login', { email, password });
export const logout = () => call<null>('logout');
export const databaseExists = () => call<boolean>('database_exists');
export const isDatabaseUnlocked = () => call<boolean>('is_database_unlocked');
export const unlockDatabase = (password: string) => call<null>('unlock_database', { password });
