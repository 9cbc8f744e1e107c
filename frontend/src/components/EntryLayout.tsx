import type { ReactNode } from 'react';

export function EntryLayout({ children }: { children: ReactNode }) {
  return (
    <div className="entry-backdrop">
      <div className="entry-card">{children}</div>
    </div>
  );
}

export function BrandLogo({ subtitle }: { subtitle?: string }) {
  return (
    <div className="tarnu-logo">
      <h1 className="tarnu-logo__wordmark">TARNU</h1>
      {subtitle && <div className="tarnu-logo__subtitle">{subtitle}</div>}
    </div>
  );
}
