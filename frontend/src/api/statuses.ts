// The status codes the host writes for debts and actions, in the host's order (the host-tables
// unit test holds them against the host's own lists).
export const DEBT_STATUSES = ['ACTIVE', 'PAID', 'OVERDUE', 'CANCELLED'];
export const ACTION_STATUSES = ['PENDING', 'IN_PROGRESS', 'COMPLETED', 'CANCELLED'];

// "IN_PROGRESS" -> "In Progress".
export function statusLabel(code: string): string {
  return code
    .split('_')
    .map((word) => word.charAt(0) + word.slice(1).toLowerCase())
    .join(' ');
}
