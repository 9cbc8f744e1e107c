import type { ButtonHTMLAttributes } from 'react';

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> {
  variant?: 'primary' | 'ghost' | 'danger';
  size?: 'md' | 'sm';
  iconOnly?: boolean;
  loading?: boolean;
  fullWidth?: boolean;
  type?: 'button' | 'submit' | 'reset';
}

export function Button({
  variant = 'primary',
  size = 'md',
  iconOnly = false,
  loading = false,
  fullWidth = false,
  disabled,
  type = 'button',
  className,
  children,
  ...rest
}: ButtonProps) {
  const classes = ['btn', `btn--${variant}`];
  if (size === 'sm') classes.push('btn--size-sm');
  if (iconOnly) classes.push('btn--icon-only');
  if (fullWidth) classes.push('btn--full');
  if (className) classes.push(className);
  return (
    <button {...rest} type={type} className={classes.join(' ')} disabled={Boolean(disabled) || loading}>
      {children}
    </button>
  );
}
