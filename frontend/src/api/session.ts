// The commands that the root component and the gate screens invoke outside the API object.
import { invokeCommand } from './bridge';

export const getAuthToken = () => invokeCommand<string>('get_auth_token');
export const isDatabaseUnlocked = () => invokeCommand<boolean>('is_database_unlocked');
export const isEnrolled = () => invokeCommand<boolean>('is_enrolled');
export const logout = () => invokeCommand<null>('logout');
export const login = (email: string, password: string) => invokeCommand<unknown>('login', { email, password });
export const databaseExists = () => invokeCommand<boolean>('database_exists');
export const unlockDatabase = (password: string) => invokeCommand<null>('unlock_database', { password });
export const importEnrollmentPackage = (passphrase: string, filePath: string) =>
  invokeCommand<null>('import_enrollment_package', { passphrase, filePath });
