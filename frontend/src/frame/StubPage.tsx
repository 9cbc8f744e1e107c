import type { ReactNode } from 'react';

export function StubPage({ title, subtitle, children }: { title: string; subtitle?: string; children?: ReactNode }) {
  return (
    <div className="stub-page">
      <h1 className="stub-page__title">{title}</h1>
      {subtitle && <p className="stub-page__subtitle">{subtitle}</p>}
      {children}
    </div>
  );
}
