import { useCallback, useRef, useState } from 'react';

// What a screen's record form was opened for, with a number for each opening: the form is keyed
// by it, so every opening starts from its own record, even when a form replaces an open one.
export function useFormRequest<T>() {
  const [request, setRequest] = useState<(T & { opening: number }) | null>(null);
  const openings = useRef(0);
  const open = useCallback((value: T) => setRequest({ ...value, opening: ++openings.current }), []);
  const close = useCallback(() => setRequest(null), []);
  return [request, open, close] as const;
}
