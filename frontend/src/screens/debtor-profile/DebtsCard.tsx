import { Pencil, Trash2 } from 'lucide-react';
import { api } from '../../api';
import type { Debt } from '../../api/types';
import { Badge, Button, useFormRequest } from '../../components';
import { debtStatusVariant } from '../../lib/badges';
import { formatDueDate } from '../../lib/dates';
import { dashIfEmpty, formatAmount } from '../../lib/format';
import { confirmAndRun, ListCard, type CardList } from './card-list';
import { DebtEditModal } from './DebtEditModal';

// The debts of a primary debtor, with the debt form for a new debt or an edit.
export function DebtsCard({ debtorId, debts }: { debtorId: string; debts: CardList<Debt> }) {
  const [form, setForm, closeForm] = useFormRequest<{ debt: Debt | null }>();
  return (
    <>
      <ListCard
        title="Debts"
        buttons={
          <Button size="sm" onClick={() => setForm({ debt: null })}>
            + Add Debt
          </Button>
        }
        list={debts.state}
        loadingText="Loading debts..."
        emptyText="No debts recorded yet."
        render={(debt) => (
          <div className="debtor-profile__row" key={debt.id}>
            <span className="debtor-profile__amount">
              {formatAmount(debt.amount)} {debt.currency}
            </span>
            <Badge variant={debtStatusVariant(debt.status)}>{debt.status}</Badge>
            <span className="debtor-profile__row-text">
              {dashIfEmpty(debt.description)}
              {debt.due_date ? ` - due ${formatDueDate(debt.due_date)}` : ''}
            </span>
            <Button iconOnly title="Edit debt" aria-label="Edit debt" onClick={() => setForm({ debt })}>
              <Pencil size={16} />
            </Button>
            <Button
              iconOnly
              variant="danger"
              title="Delete debt"
              aria-label="Delete debt"
              onClick={() =>
                void confirmAndRun(
                  `Delete this debt of ${debt.amount} ${debt.currency}?`,
                  () => api.deleteDebt(debt.id),
                  debts.load,
                  debts.setError,
                )
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
      />
      {form && (
        <DebtEditModal
          key={form.opening}
          debtorId={debtorId}
          editingId={form.debt?.id ?? null}
          initial={form.debt}
          onClose={closeForm}
          onSaved={() => {
            closeForm();
            void debts.load();
          }}
        />
      )}
    </>
  );
}
