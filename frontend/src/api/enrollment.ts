// Enrollment commands: the third gate and the package import of its screen.
import { call } from './call';

export const isEnrolled = () => call<boolean>('is_enrolled');
export const importEnrollmentPackage = (passphrase: string, filePath: string) =>
  call<null>('import_enrollment_package', { passphrase, filePath });
