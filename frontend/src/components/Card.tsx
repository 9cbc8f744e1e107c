import type { HTMLAttributes, ReactNode } from 'react';

export interface CardProps extends Omit<HTMLAttributes<HTMLDivElement>, 'title'> {
  title?: ReactNode;
}

export function Card({ title, className, children, ...rest }: CardProps) {
  return (
    <div {...rest} className={className ? `card ${className}` : 'card'}>
      {title !== undefined && title !== null && title !== '' && <div className="card__title">{title}</div>}
      <div className="card__body">{children}</div>
    </div>
  );
}
