import './actions-page.css';
import { memo, useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import type { NavigateFunction } from 'react-router-dom';
import { ClipboardList } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import { ACTION_STATUSES, statusLabel } from '../../api/statuses';
import type { ActionWithDebtor } from '../../api/types';
import { Badge, RetryError, Spinner, useMounted, useRowWindow } from '../../components';
import { actionStatusVariant, actionTypeVariant } from '../../lib/badges';
import { formatDueDate } from '../../lib/dates';
import { dashIfEmpty, personLabel, truncate } from '../../lib/format';

export const actionStatusFilters = [
  { value: 'ALL', label: 'All' },
  ...ACTION_STATUSES.map((code) => ({ value: code, label: statusLabel(code) })),
];

// What an empty table says: nothing recorded at all, or nothing under the chosen filter.
export function emptyActionsText(total: number, filterLabel: string): string {
  return total === 0 ? 'No actions recorded yet.' : `No ${filterLabel.toLowerCase()} actions.`;
}

// A row draws again only when its action does: the window's passes over the same rows (their
// heights measured, the view read) leave them as they are.
const ActionRow = memo(function ActionRow({
  action: a,
  index,
  navigate,
}: {
  action: ActionWithDebtor;
  index: number;
  navigate: NavigateFunction;
}) {
  return (
    <tr data-row={index}>
      <td>
        <button
          type="button"
          className="record-link actions-page__debtor-link"
          onClick={() =>
            navigate(`/debtors/${a.debtor_id}`, { state: { fromPath: '/actions', fromLabel: 'Actions' } })
          }
        >
          {personLabel(a.debtor_surname, a.debtor_name)}
        </button>
      </td>
      <td>
        <Badge variant={actionTypeVariant(a.type)}>{a.type}</Badge>
      </td>
      <td>
        <Badge variant={actionStatusVariant(a.status)}>{a.status}</Badge>
      </td>
      <td>{dashIfEmpty(a.assigned_to)}</td>
      <td>{formatDueDate(a.due_date)}</td>
      <td>{truncate(a.description, 60)}</td>
    </tr>
  );
});

export function ActionsPage() {
  const navigate = useNavigate();
  const [actions, setActions] = useState<ActionWithDebtor[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('ALL');
  const alive = useMounted();

  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const list = await api.getAllActions();
      if (alive.current) setActions(list);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const shown = filter === 'ALL' ? actions : actions.filter((a) => a.status === filter);
  const filterLabel = actionStatusFilters.find((f) => f.value === filter)?.label ?? filter;
  // Thousands of actions: only the rows in view are in the page.
  const rows = useRowWindow(shown.length);

  return (
    <div className="actions-page">
      <p className="page-subtitle actions-page__subtitle">Actions across all debtors, stored locally on your machine</p>
      <div className="actions-page__chips">
        {actionStatusFilters.map((f) => (
          <button
            key={f.value}
            type="button"
            className={f.value === filter ? 'actions-page__chip actions-page__chip--active' : 'actions-page__chip'}
            onClick={() => setFilter(f.value)}
          >
            {f.label}
          </button>
        ))}
      </div>
      <RetryError message={error} onRetry={() => void load()} />
      {/* A failed load with nothing to show leaves only its error. */}
      {(error === '' || loading || actions.length > 0) && (
      <div className="actions-page__container" ref={rows.containerRef}>
        {loading ? (
          <div className="page-state">
            <Spinner size={32} />
            <p>Loading actions...</p>
          </div>
        ) : shown.length === 0 ? (
          <div className="page-state">
            <ClipboardList size={40} className="page-state__icon" />
            <p>{emptyActionsText(actions.length, filterLabel)}</p>
          </div>
        ) : (
          <table className="actions-page__table">
            <thead>
              <tr>
                <th>Debtor</th>
                <th>Type</th>
                <th>Status</th>
                <th>Assigned To</th>
                <th>Due Date</th>
                <th>Description</th>
              </tr>
            </thead>
            <tbody ref={rows.bodyRef}>
              {rows.topSpace > 0 && (
                <tr className="actions-page__spacer" aria-hidden="true">
                  <td colSpan={6} style={{ height: rows.topSpace }} />
                </tr>
              )}
              {shown.slice(rows.start, rows.end).map((a, offset) => (
                <ActionRow key={a.id} action={a} index={rows.start + offset} navigate={navigate} />
              ))}
              {rows.bottomSpace > 0 && (
                <tr className="actions-page__spacer" aria-hidden="true">
                  <td colSpan={6} style={{ height: rows.bottomSpace }} />
                </tr>
              )}
            </tbody>
          </table>
        )}
      </div>
      )}
    </div>
  );
}
