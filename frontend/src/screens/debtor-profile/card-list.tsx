// What the profile's five list cards share: one card's list read (keeping the previous list when a
// re-read fails, dropping replies for a person no longer shown), the card frame with its loading,
// empty and error states, and a deletion that asks first.
import { useCallback, useState, type MutableRefObject, type ReactNode } from 'react';
import { errorText } from '../../api/error-text';
import { Card, ErrorBanner } from '../../components';

export interface ListState<T> {
  items: T[];
  loading: boolean;
  error: string;
  // The last read failed: the list is what an earlier read gave, or empty.
  readFailed: boolean;
}

export interface CardList<T> {
  state: ListState<T>;
  load: () => Promise<T[] | null>;
  setError: (error: string) => void;
}

const initialList = <T,>(): ListState<T> => ({ items: [], loading: true, error: '', readFailed: false });

export function useCardList<T>(id: string, currentId: MutableRefObject<string>, read: (id: string) => Promise<T[]>): CardList<T> {
  const [state, setState] = useState<ListState<T>>(initialList);
  const load = useCallback(async (): Promise<T[] | null> => {
    setState((s) => ({ ...s, loading: true, error: '', readFailed: false }));
    try {
      const items = await read(id);
      if (currentId.current !== id) return null;
      setState({ items, loading: false, error: '', readFailed: false });
      return items;
    } catch (err) {
      if (currentId.current === id) setState((s) => ({ ...s, loading: false, error: errorText(err), readFailed: true }));
      return null;
    }
  }, [id, currentId, read]);
  const setError = useCallback((error: string) => setState((s) => ({ ...s, error })), []);
  return { state, load, setError };
}

// Asks with the window's confirmation dialog, then runs the deletion; a failure goes to `fail`.
export async function confirmAndRun(
  question: string,
  run: () => Promise<unknown>,
  after: () => unknown,
  fail: (text: string) => void,
): Promise<void> {
  if (!window.confirm(question)) return;
  try {
    await run();
  } catch (err) {
    fail(errorText(err));
    return;
  }
  await after();
}

export function ListCard<T>({
  title,
  buttons,
  list,
  loadingText,
  emptyText,
  render,
  footer,
}: {
  title: string;
  buttons?: ReactNode;
  list: ListState<T>;
  loadingText: string;
  emptyText: string;
  render: (item: T) => ReactNode;
  footer?: ReactNode;
}) {
  return (
    <Card className="debtor-profile__card">
      <div className="debtor-profile__card-header">
        <h2 className="card__heading debtor-profile__card-title">{title}</h2>
        {buttons && <div className="debtor-profile__card-buttons">{buttons}</div>}
      </div>
      <ErrorBanner message={list.error} />
      {list.loading ? (
        <p className="debtor-profile__muted">{loadingText}</p>
      ) : list.items.length === 0 ? (
        // After a failed read the empty text would claim there is nothing; the error says enough.
        !list.readFailed && <p className="debtor-profile__muted">{emptyText}</p>
      ) : (
        <div className="debtor-profile__rows">{list.items.map(render)}</div>
      )}
      {footer}
    </Card>
  );
}
