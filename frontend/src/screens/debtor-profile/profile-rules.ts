// Where the profile's back button leads, from the state the previous screen navigated with.
export interface ProfileNavState {
  fromDebtorId?: string;
  fromDebtorLabel?: string;
  fromPath?: string;
  fromLabel?: string;
}

export function backTarget(state: unknown): { path: string; label: string } {
  const nav = (state && typeof state === 'object' ? state : {}) as ProfileNavState;
  if (nav.fromDebtorId) {
    return {
      path: `/debtors/${nav.fromDebtorId}`,
      label: nav.fromDebtorLabel ? `Back to ${nav.fromDebtorLabel}` : 'Back to Debtors',
    };
  }
  if (nav.fromPath) {
    return { path: nav.fromPath, label: nav.fromLabel ? `Back to ${nav.fromLabel}` : 'Back to Debtors' };
  }
  return { path: '/debtors', label: 'Back to Debtors' };
}
