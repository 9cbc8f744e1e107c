// Enrollment commands: the third gate and the package import of its screen.
import { invokeCommand } from './bridge';

export const isEnrolled = () => invokeCommand<boolean>('is_enrolled');
export const importEnrollmentPackage = (passphrase: string, filePath: string) =>
  invokeCommand<null>('import_enrollment_package', { passphrase, filePath });
