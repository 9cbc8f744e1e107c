import { useState } from 'react';
import { Trash2 } from 'lucide-react';
import { api } from '../../api';
import type { Communication } from '../../api/types';
import { Badge, Button } from '../../components';
import { directionVariant } from '../../lib/badges';
import { formatTimestamp } from '../../lib/dates';
import { dashIfEmpty } from '../../lib/format';
import { confirmAndRun, ListCard, type CardList } from './card-list';
import { CommunicationEditModal } from './CommunicationEditModal';

// The "Communications" card: the log of calls, messages and notes, and the form to log one.
export function CommunicationLogCard({ debtorId, communications }: { debtorId: string; communications: CardList<Communication> }) {
  const [logging, setLogging] = useState(false);
  return (
    <>
      <ListCard
        title="Communications"
        buttons={
          <Button size="sm" onClick={() => setLogging(true)}>
            + Log Communication
          </Button>
        }
        list={communications.state}
        loadingText="Loading communications..."
        emptyText="No communications logged yet."
        render={(c) => (
          <div className="debtor-profile__row" key={c.id}>
            <Badge variant="accent">{c.type}</Badge>
            <Badge variant={directionVariant(c.direction)}>{c.direction}</Badge>
            <span className="debtor-profile__row-text">
              {dashIfEmpty(c.content)}
              {c.duration !== null && c.duration !== undefined ? ` - ${c.duration}s` : ''}
            </span>
            <span className="debtor-profile__row-meta">{formatTimestamp(c.created_at)}</span>
            <Button
              iconOnly
              variant="danger"
              title="Delete communication"
              aria-label="Delete communication"
              onClick={() =>
                void confirmAndRun(
                  `Delete this ${c.type} communication?`,
                  () => api.deleteCommunication(c.id),
                  communications.load,
                  communications.setError,
                )
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
      />
      {logging && (
        <CommunicationEditModal
          debtorId={debtorId}
          onClose={() => setLogging(false)}
          onSaved={() => {
            setLogging(false);
            void communications.load();
          }}
        />
      )}
    </>
  );
}
