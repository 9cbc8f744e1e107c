// Finding a debtor by typing: the search text, the matches under the field and a spinner while the
// search runs. Used where a record is linked to a debtor.
import { useState } from 'react';
import type { MutableRefObject } from 'react';
import { api } from '../api';
import { errorText } from '../api/error-text';
import type { Debtor } from '../api/types';
import { personLabel } from '../lib/format';
import { Input } from '../components';
import { Spinner } from '../components';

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

  const onSearch = async (text: string) => {
    setSearch(text);
    if (text.trim() === '') {
      setResults([]);
      return;
    }
    setSearching(true);
    setError('');
    try {
      const found = await api.searchDebtors(text);
      if (mounted.current) setResults(excludeId === undefined ? found : found.filter((d) => d.id !== excludeId));
    } catch (err) {
      if (mounted.current) setError(errorText(err));
    } finally {
      if (mounted.current) setSearching(false);
    }
  };

  return { search, setSearch, results, setResults, searching, onSearch };
}

// The search field and its matches. `block` names the dialog: its elements get the dialog's own
// classes (`${block}__results` and so on) beside the shared `debtor-search__*` ones.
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
  const cls = (element: string) => `debtor-search__${element} ${block}__${element}`;
  return (
    <>
      <Input id={id} placeholder={placeholder} value={state.search} onChange={(e) => void state.onSearch(e.target.value)} />
      {state.searching && (
        <div className={cls('searching')}>
          <Spinner size={20} />
        </div>
      )}
      {state.results.length > 0 && (
        <ul className={cls('results')}>
          {state.results.map((d) => (
            <li key={d.id}>
              <button type="button" className={cls('result')} onClick={() => onPick(d)}>
                <span className={cls('result-name')}>{personLabel(d.surname, d.name)}</span>
                {d.email && <span className={cls('result-meta')}>{d.email}</span>}
              </button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
