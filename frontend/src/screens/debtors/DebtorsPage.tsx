import './debtors-page.css';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { useNavigate } from 'react-router-dom';
import { Pencil, Plus, Search, Trash2, Users } from 'lucide-react';
import { api } from '../../api';
import { errorText } from '../../api/error-text';
import type { Debtor, DebtTotal } from '../../api/types';
import { Button, Input, RetryError, Spinner, useFormRequest, useMounted, useRowWindow } from '../../components';
import { DebtorEditModal } from '../../widgets';
import { dashIfEmpty, formatAmount, personLabel, totalsByCurrency } from '../../lib/format';

// More than a tall window shows.
const FIRST_ROWS = 60;

interface ModalState {
  editingId: string | null;
  initial: Debtor | null;
}

// A row draws again only when its debtor, totals or roles do: the window's passes over the same
// rows (their heights measured, the view read) and a list that grows leave them as they are.
const DebtorRow = memo(function DebtorRow({
  debtor,
  index,
  totals,
  roles,
  onOpen,
  onEdit,
  onDelete,
}: {
  debtor: Debtor;
  index: number;
  totals: DebtTotal[] | undefined;
  roles: string[] | undefined;
  onOpen: (id: string) => void;
  onEdit: (debtor: Debtor) => void;
  onDelete: (debtor: Debtor) => void;
}) {
  const own = totalsByCurrency(totals ?? []);
  return (
    <tr data-row={index}>
      <td>
        <button
          type="button"
          className="record-link debtors-page__name-link"
          onClick={() => onOpen(debtor.id)}
        >
          {personLabel(debtor.surname, debtor.name)}
        </button>
      </td>
      <td className="debtors-page__contact debtors-page__email" title={debtor.email || undefined}>{dashIfEmpty(debtor.email)}</td>
      <td className="debtors-page__contact debtors-page__phone" title={debtor.phone || undefined}>{dashIfEmpty(debtor.phone)}</td>
      <td className="debtors-page__num">
        {own.length === 0 ? '0' : own.map((t) => <div key={t.currency}>{formatAmount(t.amount)}</div>)}
      </td>
      <td className="debtors-page__currency">
        {own.map((t) => (
          <div key={t.currency}>{t.currency}</div>
        ))}
      </td>
      <td>
        <div className="debtors-page__roles">
          {(roles ?? []).map((role, i) => (
            <span
              key={i}
              className={`debtors-page__role-badge ${
                role === 'PLEDGER'
                  ? 'debtors-page__role-badge--pledger'
                  : 'debtors-page__role-badge--guarantor'
              }`}
            >
              {role}
            </span>
          ))}
        </div>
      </td>
      <td className="debtors-page__num debtors-page__actions">
        <div className="debtors-page__row-actions">
          <Button
            iconOnly
            title="Edit"
            aria-label="Edit"
            onClick={() => onEdit(debtor)}
          >
            <Pencil size={16} />
          </Button>
          <Button iconOnly variant="danger" title="Delete" aria-label="Delete" onClick={() => onDelete(debtor)}>
            <Trash2 size={16} />
          </Button>
        </div>
      </td>
    </tr>
  );
});

export function DebtorsPage() {
  const navigate = useNavigate();
  const [debtors, setDebtors] = useState<Debtor[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [search, setSearch] = useState('');
  const [rolesById, setRolesById] = useState<Map<string, string[]>>(new Map());
  const [totalsById, setTotalsById] = useState<Map<string, DebtTotal[]>>(new Map());
  const [allTotals, setAllTotals] = useState<DebtTotal[]>([]);
  const [modal, openModal, closeModal] = useFormRequest<ModalState>();
  const alive = useMounted();

  const loadList = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      // A long list's first rows are drawn while the rest is read.
      const list = await api.getPrimaryDebtors({
        count: FIRST_ROWS,
        take: (first) => {
          if (!alive.current) return;
          // In the document now: the bridge lets a frame draw them before it parses the rest.
          flushSync(() => {
            setDebtors(first);
            setLoading(false);
          });
        },
      });
      if (alive.current) setDebtors(list);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  const loadExtras = useCallback(async () => {
    try {
      const [roles, totals] = await Promise.all([api.getPrimaryDebtorRelations(), api.getDebtorDebtTotals()]);
      if (!alive.current) return;
      const roleMap = new Map<string, string[]>();
      for (const role of roles) {
        const own = roleMap.get(role.debtor_id);
        if (own) own.push(role.relation_type);
        else roleMap.set(role.debtor_id, [role.relation_type]);
      }
      const totalMap = new Map<string, DebtTotal[]>();
      for (const total of totals) {
        const own = totalMap.get(total.debtor_id);
        if (own) own.push(total);
        else totalMap.set(total.debtor_id, [total]);
      }
      setRolesById(roleMap);
      setTotalsById(totalMap);
      setAllTotals(totals);
    } catch {
      // Roles and totals keep what the last successful load gave.
    }
  }, []);

  const runSearch = useCallback(
    async (text: string) => {
      if (text.trim() === '') {
        await loadList();
        return;
      }
      setLoading(true);
      setError('');
      try {
        const list = await api.searchPrimaryDebtors(text);
        if (alive.current) setDebtors(list);
      } catch (err) {
        if (alive.current) setError(errorText(err));
      } finally {
        if (alive.current) setLoading(false);
      }
    },
    [loadList],
  );

  useEffect(() => {
    void (async () => {
      try {
        await api.cleanupOrphanedRelatedDebtors();
      } catch {
        // A failed clean-up leaves the orphans for the next visit.
      }
      // Roles and totals are read beside the list rather than after it: the table is whole as
      // soon as the list is in.
      await Promise.all([loadList(), loadExtras()]);
    })();
  }, [loadList, loadExtras]);

  const refresh = async () => {
    await Promise.all([runSearch(search), loadExtras()]);
  };

  const onSearchChange = (text: string) => {
    setSearch(text);
    void runSearch(text);
  };

  const remove = async (debtor: Debtor) => {
    const name = `${debtor.name} ${debtor.surname}`.trim();
    if (!window.confirm(`Delete debtor "${name}"? This also deletes their documents.`)) return;
    try {
      await api.deleteDebtor(debtor.id);
    } catch (err) {
      setError(errorText(err));
      return;
    }
    await refresh();
  };

  // The rows' actions stay the same functions, so a row draws again only when its data changes.
  const removeLatest = useRef(remove);
  removeLatest.current = remove;
  const deleteDebtor = useCallback((debtor: Debtor) => void removeLatest.current(debtor), []);
  const editDebtor = useCallback((debtor: Debtor) => openModal({ editingId: debtor.id, initial: debtor }), [openModal]);
  const openProfile = useCallback((id: string) => navigate(`/debtors/${id}`), [navigate]);

  const grand = useMemo(() => totalsByCurrency(allTotals), [allTotals]);
  // Thousands of debtors: only the rows in view are in the page.
  const rows = useRowWindow(debtors.length);

  return (
    <div className="debtors-page">
      <div className="page-header debtors-page__header">
        <p className="page-subtitle">Debtor records stored locally on your machine</p>
        <Button onClick={() => openModal({ editingId: null, initial: null })}>
          <Plus size={16} />
          Add Debtor
        </Button>
      </div>

      <div className="debtors-page__search">
        <Search size={16} className="debtors-page__search-icon" />
        <Input
          className="debtors-page__search-input"
          placeholder="Search by name, surname, email, phone..."
          value={search}
          onChange={(e) => onSearchChange(e.target.value)}
        />
      </div>

      <RetryError message={error} onRetry={() => void loadList()} />

      {/* A failed load with nothing to show leaves only its error: an empty state would claim
          there are no debtors. */}
      {(error === '' || loading || debtors.length > 0) && (
      <div className="debtors-page__container" ref={rows.containerRef}>
        {loading ? (
          <div className="page-state">
            <Spinner size={32} />
            <p>Loading debtors...</p>
          </div>
        ) : debtors.length === 0 ? (
          <div className="page-state">
            <Users size={40} className="page-state__icon" />
            {search !== '' ? (
              <>
                <p className="debtors-page__empty-title">No matching debtors</p>
                <p>Try a different search term.</p>
              </>
            ) : (
              <>
                <p className="debtors-page__empty-title">No debtors yet</p>
                <p>Click "Add Debtor" to create your first record.</p>
              </>
            )}
          </div>
        ) : (
          <table className="debtors-page__table">
            <thead>
              <tr className="debtors-page__columns">
                <th>Name</th>
                <th>Email</th>
                <th>Phone</th>
                <th className="debtors-page__num">Debt</th>
                <th>Currency</th>
                <th>Role</th>
                <th className="debtors-page__num debtors-page__actions">Actions</th>
              </tr>
              <tr className="debtors-page__total-row">
                <th className="debtors-page__total-label">TOTAL</th>
                <th />
                <th />
                <th className="debtors-page__num">
                  {grand.length === 0
                    ? '-'
                    : grand.map((t) => (
                        <div key={t.currency}>{formatAmount(t.amount)}</div>
                      ))}
                </th>
                <th>
                  {grand.map((t) => (
                    <div key={t.currency}>{t.currency}</div>
                  ))}
                </th>
                <th />
                <th />
              </tr>
            </thead>
            <tbody ref={rows.bodyRef}>
              {rows.topSpace > 0 && (
                <tr className="debtors-page__spacer" aria-hidden="true">
                  <td colSpan={7} style={{ height: rows.topSpace }} />
                </tr>
              )}
              {debtors.slice(rows.start, rows.end).map((debtor, offset) => (
                <DebtorRow
                  key={debtor.id}
                  debtor={debtor}
                  index={rows.start + offset}
                  totals={totalsById.get(debtor.id)}
                  roles={rolesById.get(debtor.id)}
                  onOpen={openProfile}
                  onEdit={editDebtor}
                  onDelete={deleteDebtor}
                />
              ))}
              {rows.bottomSpace > 0 && (
                <tr className="debtors-page__spacer" aria-hidden="true">
                  <td colSpan={7} style={{ height: rows.bottomSpace }} />
                </tr>
              )}
            </tbody>
          </table>
        )}
      </div>
      )}

      {modal && (
        <DebtorEditModal
          key={modal.opening}
          editingId={modal.editingId}
          initial={modal.initial}
          onClose={closeModal}
          onSaved={() => {
            closeModal();
            void refresh();
          }}
        />
      )}
    </div>
  );
}
