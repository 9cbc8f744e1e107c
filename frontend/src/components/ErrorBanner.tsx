// Shows a failure's text as text (never as markup); an empty message renders nothing.
export function ErrorBanner({ message }: { message: string }) {
  if (message === '') return null;
  return (
    <div className="error-banner" role="alert">
      {message}
    </div>
  );
}

// A failed load: its text with a Retry link beside it; nothing while there is no failure.
export function RetryError({ message, onRetry }: { message: string; onRetry: () => void }) {
  if (message === '') return null;
  return (
    <div className="retry-error">
      <ErrorBanner message={message} />
      <button type="button" className="retry-error__retry" onClick={onRetry}>
        Retry
      </button>
    </div>
  );
}
