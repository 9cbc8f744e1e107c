import { Pencil, Trash2 } from 'lucide-react';
import { api } from '../../api';
import type { Action } from '../../api/types';
import { Badge, Button, useFormRequest } from '../../components';
import { actionStatusVariant, actionTypeVariant } from '../../lib/badges';
import { formatDueDate } from '../../lib/dates';
import { dashIfEmpty } from '../../lib/format';
import { confirmAndRun, ListCard, type CardList } from './card-list';
import { ActionEditModal } from './ActionEditModal';

// The person's actions, with the action form for a new action or an edit.
export function ActionsCard({ debtorId, actions }: { debtorId: string; actions: CardList<Action> }) {
  const [form, setForm, closeForm] = useFormRequest<{ action: Action | null }>();
  return (
    <>
      <ListCard
        title="Actions"
        buttons={
          <Button size="sm" onClick={() => setForm({ action: null })}>
            + Add Action
          </Button>
        }
        list={actions.state}
        loadingText="Loading actions..."
        emptyText="No actions recorded yet."
        render={(a) => (
          <div className="debtor-profile__row" key={a.id}>
            <Badge variant={actionTypeVariant(a.type)}>{a.type}</Badge>
            <Badge variant={actionStatusVariant(a.status)}>{a.status}</Badge>
            <span className="debtor-profile__row-text">
              {dashIfEmpty(a.description)}
              {a.due_date ? ` - due ${formatDueDate(a.due_date)}` : ''}
              {a.assigned_to ? ` - ${a.assigned_to}` : ''}
            </span>
            <Button iconOnly title="Edit action" aria-label="Edit action" onClick={() => setForm({ action: a })}>
              <Pencil size={16} />
            </Button>
            <Button
              iconOnly
              variant="danger"
              title="Delete action"
              aria-label="Delete action"
              onClick={() =>
                void confirmAndRun(`Delete this ${a.type} action?`, () => api.deleteAction(a.id), actions.load, actions.setError)
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
      />
      {form && (
        <ActionEditModal
          key={form.opening}
          debtorId={debtorId}
          editingId={form.action?.id ?? null}
          initial={form.action}
          onClose={closeForm}
          onSaved={() => {
            closeForm();
            void actions.load();
          }}
        />
      )}
    </>
  );
}
