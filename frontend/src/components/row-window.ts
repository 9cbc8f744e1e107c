import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';

// A long list renders only the rows in view of its scroll container (and a few beside them);
// spacer rows above and below stand in for the rest, so the scroll bar and positions stay those
// of the whole list. Rows may differ in height (a debtor with several currencies is taller):
// each rendered row's height is measured and kept, unmeasured rows count with the estimate.
// The rendered rows carry `data-row` with their index; the body holds them (a table's body, or
// the scroll container itself for a plain list).

const OVERSCAN_PX = 600;

export interface RowWindow {
  start: number; // first rendered row
  end: number; // one past the last
  topSpace: number; // height of the rows above `start`
  bottomSpace: number; // height of the rows from `end` on
  containerRef: (element: HTMLElement | null) => void;
  bodyRef: (element: HTMLElement | null) => void;
}

export function useRowWindow(count: number, estimatedRowHeight = 49): RowWindow {
  const container = useRef<HTMLElement | null>(null);
  const body = useRef<HTMLElement | null>(null);
  const heights = useRef<number[]>([]);
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 800 });

  if (heights.current.length !== count) {
    const kept = heights.current.slice(0, count);
    while (kept.length < count) kept.push(estimatedRowHeight);
    heights.current = kept;
  }

  const offsets = useMemo(() => {
    const sums = new Float64Array(count + 1);
    for (let i = 0; i < count; i++) sums[i + 1] = sums[i] + heights.current[i];
    return sums;
    // `measured` changes whenever a kept height does.
  }, [count, measured]);

  const readView = useCallback(() => {
    const element = container.current;
    if (!element) return;
    // A table's body starts below its sticky header rows.
    const bodyTop = body.current && body.current !== element ? body.current.offsetTop : 0;
    const top = Math.max(0, element.scrollTop - bodyTop);
    const height = element.clientHeight;
    setView((old) => (old.top === top && old.height === height ? old : { top, height }));
  }, []);

  const containerRef = useCallback(
    (element: HTMLElement | null) => {
      container.current?.removeEventListener('scroll', readView);
      container.current = element;
      if (element) {
        element.addEventListener('scroll', readView, { passive: true });
        readView();
      }
    },
    [readView],
  );

  const bodyRef = useCallback((element: HTMLElement | null) => {
    body.current = element;
  }, []);

  useLayoutEffect(() => {
    const element = container.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => readView());
    observer.observe(element);
    return () => observer.disconnect();
  }, [readView]);

  // First row whose bottom lies below the top of the rendered band.
  const from = Math.max(0, view.top - OVERSCAN_PX);
  const to = view.top + view.height + OVERSCAN_PX;
  let low = 0;
  let high = count;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (offsets[middle + 1] <= from) low = middle + 1;
    else high = middle;
  }
  const start = low;
  let end = start;
  while (end < count && offsets[end] < to) end++;

  // Keep the heights of the rows just rendered; a change re-renders with the true offsets.
  useLayoutEffect(() => {
    const rows = body.current?.querySelectorAll<HTMLElement>(':scope > [data-row]');
    if (!rows) return;
    let changed = false;
    rows.forEach((row) => {
      const index = Number(row.dataset.row);
      const height = row.getBoundingClientRect().height;
      if (index < count && height > 0 && Math.abs(heights.current[index] - height) > 0.5) {
        heights.current[index] = height;
        changed = true;
      }
    });
    if (changed) setMeasured((n) => n + 1);
  });

  return {
    start,
    end,
    topSpace: offsets[start],
    bottomSpace: offsets[count] - offsets[end],
    containerRef,
    bodyRef,
  };
}
