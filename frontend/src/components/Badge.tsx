import type { ReactNode } from 'react';
import type { BadgeVariant } from '../lib/badges';

export function Badge({ variant, children }: { variant: BadgeVariant; children: ReactNode }) {
  return <span className={`badge badge--${variant}`}>{children}</span>;
}
