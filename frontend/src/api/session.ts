// Session commands: the sign-in and password gates, logout. The root component and the gate
// screens call these directly, outside the `api` object.
import { invokeCommand } from './bridge';

export const getAuthToken = () => invokeCommand<string>('get_auth_token');
export const login = (email: string, password: string) => invokeCommand<unknown>('login', { email, password });
export const logout = () => invokeCommand<null>('logout');
export const databaseExists = () => invokeCommand<boolean>('database_exists');
export const isDatabaseUnlocked = () => invokeCommand<boolean>('is_database_unlocked');
export const unlockDatabase = (password: string) => invokeCommand<null>('unlock_database', { password });
