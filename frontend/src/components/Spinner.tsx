export function Spinner({ size = 40 }: { size?: number }) {
  return <div className="spinner" role="status" aria-label="Loading" style={{ width: size, height: size }} />;
}
