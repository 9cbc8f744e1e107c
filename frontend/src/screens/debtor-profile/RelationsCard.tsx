import { useCallback, useState, type MutableRefObject } from 'react';
import { useNavigate } from 'react-router-dom';
import { Trash2 } from 'lucide-react';
import { api } from '../../api';
import type { DebtorRelation } from '../../api/types';
import { Badge, Button } from '../../components';
import { relationTypeVariant } from '../../lib/badges';
import { personLabel } from '../../lib/format';
import { confirmAndRun, ListCard, useCardList, type CardList } from './card-list';
import { RelationEditModal } from './RelationEditModal';
import { collateralText, storedCollateral } from './relation-rules';

type CollateralMap = Map<string, { type?: string; description?: string }>;

export interface RelationsList {
  list: CardList<DebtorRelation>;
  collateral: CollateralMap;
  // Reads the relations, then the collateral of every pledger among them.
  load: () => Promise<void>;
  reset: () => void;
}

export function useRelations(id: string, currentId: MutableRefObject<string>): RelationsList {
  const list = useCardList<DebtorRelation>(id, currentId, api.getDebtorRelations);
  const [collateral, setCollateral] = useState<CollateralMap>(new Map());
  const load = useCallback(async () => {
    const items = await list.load();
    if (!items) return;
    const pledgers = items.filter((r) => r.relation_type === 'PLEDGER');
    if (pledgers.length === 0) {
      setCollateral(new Map());
      return;
    }
    const found: CollateralMap = new Map();
    await Promise.all(
      pledgers.map(async (r) => {
        try {
          const person = await api.getDebtor(r.related_debtor_id);
          const stored = person ? storedCollateral(person.data) : null;
          if (stored) found.set(r.related_debtor_id, stored);
        } catch {
          // A pledger that cannot be read shows no collateral.
        }
      }),
    );
    if (currentId.current === id) setCollateral(found);
  }, [list.load, id, currentId]);
  const reset = useCallback(() => setCollateral(new Map()), []);
  return { list, collateral, load, reset };
}

// The guarantors and pledgers of the person; a related person's own profile offers no new ones.
export function RelationsCard({
  debtorId,
  selfLabel,
  related,
  relations,
}: {
  debtorId: string;
  selfLabel: string;
  related: boolean;
  relations: RelationsList;
}) {
  const navigate = useNavigate();
  const [role, setRole] = useState<'GUARANTOR' | 'PLEDGER' | null>(null);
  const { list, collateral, load } = relations;
  const count = list.state.items.length;
  return (
    <>
      <ListCard
        title={count > 0 ? `Relations (${count})` : 'Relations'}
        buttons={
          related ? null : (
            <>
              <Button size="sm" onClick={() => setRole('GUARANTOR')}>
                + Add Guarantor
              </Button>
              <Button size="sm" onClick={() => setRole('PLEDGER')}>
                + Add Pledger
              </Button>
            </>
          )
        }
        list={list.state}
        loadingText="Loading relations..."
        emptyText="No relations recorded yet."
        render={(relation) => (
          <div className="debtor-profile__row" key={relation.id}>
            <Badge variant={relationTypeVariant(relation.relation_type)}>{relation.relation_type}</Badge>
            <button
              type="button"
              className="debtor-profile__link"
              onClick={() =>
                navigate(`/debtors/${relation.related_debtor_id}`, {
                  state: { fromDebtorId: debtorId, fromDebtorLabel: selfLabel },
                })
              }
            >
              {personLabel(relation.related_surname, relation.related_name)}
            </button>
            <span className="debtor-profile__row-text">{collateralText(collateral.get(relation.related_debtor_id))}</span>
            <Button
              iconOnly
              variant="danger"
              title="Delete relation"
              aria-label="Delete relation"
              onClick={() =>
                void confirmAndRun(
                  `Remove relation with "${`${relation.related_name} ${relation.related_surname}`.trim()}"?`,
                  () => api.deleteDebtorRelation(relation.id),
                  load,
                  list.setError,
                )
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
      />
      {role && (
        <RelationEditModal
          key={role}
          debtorId={debtorId}
          role={role}
          onClose={() => setRole(null)}
          onSaved={() => {
            setRole(null);
            void load();
          }}
        />
      )}
    </>
  );
}
