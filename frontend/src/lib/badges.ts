// Badge colours of the record codes.
export type BadgeVariant = 'success' | 'danger' | 'neutral' | 'info' | 'warning' | 'accent';

export function debtStatusVariant(status: string): BadgeVariant {
  if (status === 'PAID') return 'success';
  if (status === 'OVERDUE') return 'danger';
  return 'accent';
}

// The Plan's payment lists also mark cancelled debts.
export function paymentStatusVariant(status: string): BadgeVariant {
  if (status === 'OVERDUE') return 'danger';
  if (status === 'PAID') return 'success';
  if (status === 'CANCELLED') return 'neutral';
  return 'accent';
}

export function relationTypeVariant(type: string): BadgeVariant {
  return type === 'PLEDGER' ? 'info' : 'accent';
}

export function directionVariant(direction: string): BadgeVariant {
  return direction === 'INBOUND' ? 'info' : 'warning';
}

export function actionTypeVariant(type: string): BadgeVariant {
  return type === 'LEGAL' ? 'danger' : 'accent';
}

export function actionStatusVariant(status: string): BadgeVariant {
  if (status === 'COMPLETED') return 'success';
  if (status === 'CANCELLED') return 'neutral';
  if (status === 'IN_PROGRESS') return 'info';
  return 'warning';
}
