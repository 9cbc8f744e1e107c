import { initialsOf } from '../lib/format';

export function Avatar({ name, size = 32 }: { name: string; size?: number }) {
  return (
    <div className="avatar" style={{ width: size, height: size, fontSize: Math.round(size * 0.4) }}>
      {initialsOf(name)}
    </div>
  );
}
