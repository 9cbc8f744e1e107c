// Shows a failure's text as text (never as markup); an empty message renders nothing.
export function ErrorBanner({ message }: { message: string }) {
  if (message === '') return null;
  return (
    <div className="error-banner" role="alert">
      {message}
    </div>
  );
}
