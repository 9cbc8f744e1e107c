// Checks of a new local password, in order; the first failure's text, or null.
export function checkNewPassword(password: string, confirm: string): string | null {
  if (password !== confirm) return 'Passwords do not match';
  if (password.length < 8) return 'Password must be at least 8 characters';
  return null;
}
