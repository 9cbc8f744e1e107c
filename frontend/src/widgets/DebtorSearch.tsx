// Finding a debtor by typing: the search text, the matches under the field and a spinner while the
// search runs. Used where a record is linked to a debtor.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { MutableRefObject } from 'react';
import { api } from '../api';
import { errorText } from '../api/error-text';
import type { Debtor } from '../api/types';
import { personLabel } from '../lib/format';
import { Input, Spinner, useRowWindow } from '../components';

export function useDebtorSearch({
  excludeId,
  setError,
  mounted,
}: {
  excludeId?: string;
  setError: (text: string) => void;
  mounted: MutableRefObject<boolean>;
}) {
  const [search, setSearch] = useState('');
  const [results, setResults] = useState<Debtor[]>([]);
  const [searching, setSearching] = useState(false);
  // Only the reply to the latest text is shown: with fast typing an earlier, larger reply may
  // arrive last.
  const latest = useRef(0);

  const onSearch = async (text: string) => {
    setSearch(text);
    const asked = ++latest.current;
    if (text.trim() === '') {
      setResults([]);
      setSearching(false);
      return;
    }
    setSearching(true);
    setError('');
    try {
      const found = await api.searchDebtors(text);
      if (mounted.current && asked === latest.current)
        setResults(excludeId === undefined ? found : found.filter((d) => d.id !== excludeId));
    } catch (err) {
      if (mounted.current && asked === latest.current) setError(errorText(err));
    } finally {
      if (mounted.current && asked === latest.current) setSearching(false);
    }
  };

  return { search, setSearch, results, setResults, searching, onSearch };
}

// The classes of a dialog's search elements: its own (`${block}__results` and so on) beside the
// shared `debtor-search__*` ones.
const classesOf = (block: string) => (element: string) => `debtor-search__${element} ${block}__${element}`;

// The search field and its matches. `block` names the dialog: its elements get the dialog's own
// classes (`${block}__results` and so on) beside the shared `debtor-search__*` ones. A short text
// matches thousands of debtors: only the matches in view of the list are in the page, in reply
// order, and scrolling (or Tab through them) brings the others.
export function DebtorSearchField({
  block,
  id,
  placeholder,
  state,
  onPick,
}: {
  block: string;
  id: string;
  placeholder: string;
  state: ReturnType<typeof useDebtorSearch>;
  onPick: (debtor: Debtor) => void;
}) {
  const cls = classesOf(block);
  return (
    <>
      <Input id={id} placeholder={placeholder} value={state.search} onChange={(e) => void state.onSearch(e.target.value)} />
      {state.searching && (
        <div className={cls('searching')}>
          <Spinner size={20} />
        </div>
      )}
      {state.results.length > 0 && <ResultList block={block} results={state.results} onPick={onPick} />}
    </>
  );
}

// The lists are at most 200 px high: a list's height beyond it is enough to scroll into.
const LIST_HEIGHT = 200;

function ResultList({ block, results, onPick }: { block: string; results: Debtor[]; onPick: (debtor: Debtor) => void }) {
  const cls = classesOf(block);
  const rows = useRowWindow(results.length, 50, { firstHeight: LIST_HEIGHT, overscan: LIST_HEIGHT });
  const list = useRef<HTMLUListElement | null>(null);
  // A new reply starts at its first match.
  useLayoutEffect(() => {
    if (list.current) list.current.scrollTop = 0;
  }, [results]);
  const { containerRef, bodyRef } = rows;
  const listRef = useCallback(
    (element: HTMLUListElement | null) => {
      list.current = element;
      containerRef(element);
      bodyRef(element);
    },
    [containerRef, bodyRef],
  );
  // The rows' action and classes stay the same, so a row draws again only when its debtor changes.
  const pickLatest = useRef(onPick);
  pickLatest.current = onPick;
  const pick = useCallback((debtor: Debtor) => pickLatest.current(debtor), []);
  const classes = useMemo(() => {
    const of = classesOf(block);
    return { result: of('result'), name: of('result-name'), meta: of('result-meta') };
  }, [block]);
  return (
    <ul className={cls('results')} ref={listRef}>
      {rows.topSpace > 0 && <li className="debtor-search__spacer" aria-hidden="true" style={{ height: rows.topSpace }} />}
      {results.slice(rows.start, rows.end).map((d, offset) => (
        <ResultRow key={d.id} debtor={d} index={rows.start + offset} classes={classes} onPick={pick} />
      ))}
      {rows.bottomSpace > 0 && <li className="debtor-search__spacer" aria-hidden="true" style={{ height: rows.bottomSpace }} />}
    </ul>
  );
}

const ResultRow = memo(function ResultRow({
  debtor: d,
  index,
  classes,
  onPick,
}: {
  debtor: Debtor;
  index: number;
  classes: { result: string; name: string; meta: string };
  onPick: (debtor: Debtor) => void;
}) {
  return (
    <li data-row={index}>
      <button type="button" className={classes.result} onClick={() => onPick(d)}>
        <span className={classes.name}>{personLabel(d.surname, d.name)}</span>
        {d.email && <span className={classes.meta}>{d.email}</span>}
      </button>
    </li>
  );
});
