import './debtor-profile.css';
import './record-forms.css';
import { useCallback, useEffect, useRef, useState, type MutableRefObject, type ReactNode } from 'react';
import { useLocation, useNavigate, useParams } from 'react-router-dom';
import { ArrowLeft, File as FileIcon, Pencil, Trash2, Upload } from 'lucide-react';
import { api } from '../../api/api';
import { openFileDialog, screenErrorText } from '../../api/bridge';
import type { Action, Communication, Debt, Debtor, DebtorRelation, Document } from '../../api/types';
import { Avatar, Badge, Button, Card, DebtorEditModal, ErrorBanner, Select, Spinner } from '../../components';
import {
  actionStatusVariant,
  actionTypeVariant,
  debtStatusVariant,
  directionVariant,
  relationTypeVariant,
} from '../../lib/badges';
import { formatDueDate, formatTimestamp } from '../../lib/dates';
import { dashIfEmpty, formatAmount, formatFileSize, hasOptedOut, personLabel } from '../../lib/format';
import { ActionEditModal } from './ActionEditModal';
import { CommunicationEditModal } from './CommunicationEditModal';
import { DebtEditModal } from './DebtEditModal';
import { RelationEditModal } from './RelationEditModal';
import { backTarget } from './profile-rules';
import { documentCategories } from './record-options';
import { collateralText, storedCollateral } from './relation-rules';

type OpenForm =
  | { kind: 'debtor' }
  | { kind: 'debt'; debt: Debt | null }
  | { kind: 'relation'; role: 'GUARANTOR' | 'PLEDGER' }
  | { kind: 'communication' }
  | { kind: 'action'; action: Action | null };

interface ListState<T> {
  items: T[];
  loading: boolean;
  error: string;
}

const initialList = <T,>(): ListState<T> => ({ items: [], loading: true, error: '' });

// One card's list: read it, keep the previous list when a re-read fails, drop replies that arrive
// for a person no longer shown.
function useCardList<T>(id: string, currentId: MutableRefObject<string>, read: (id: string) => Promise<T[]>) {
  const [state, setState] = useState<ListState<T>>(initialList);
  const load = useCallback(async (): Promise<T[] | null> => {
    setState((s) => ({ ...s, loading: true, error: '' }));
    try {
      const items = await read(id);
      if (currentId.current !== id) return null;
      setState({ items, loading: false, error: '' });
      return items;
    } catch (err) {
      if (currentId.current === id) setState((s) => ({ ...s, loading: false, error: screenErrorText(err) }));
      return null;
    }
  }, [id, currentId, read]);
  const setError = useCallback((error: string) => setState((s) => ({ ...s, error })), []);
  return { state, load, setError };
}

const readDocuments = (id: string) => api.getDocuments(id, 'debtor');

export function DebtorProfilePage() {
  const { id = '' } = useParams();
  const location = useLocation();
  const navigate = useNavigate();
  const back = backTarget(location.state);
  const currentId = useRef(id);
  currentId.current = id;

  const [debtor, setDebtor] = useState<Debtor | null>(null);
  const [debtorLoading, setDebtorLoading] = useState(true);
  const [debtorError, setDebtorError] = useState('');
  const [photoUrl, setPhotoUrl] = useState<string | null>(null);
  const photoUrlRef = useRef<string | null>(null);
  const [collateral, setCollateral] = useState<Map<string, { type?: string; description?: string }>>(new Map());
  const [relatedRoles, setRelatedRoles] = useState<string[]>([]);
  const [form, setForm] = useState<OpenForm | null>(null);
  const [uploadCategory, setUploadCategory] = useState('other');
  const [uploading, setUploading] = useState(false);

  const debts = useCardList<Debt>(id, currentId, api.getDebts);
  const relations = useCardList<DebtorRelation>(id, currentId, api.getDebtorRelations);
  const communications = useCardList<Communication>(id, currentId, api.getCommunications);
  const actions = useCardList<Action>(id, currentId, api.getActions);
  const documents = useCardList<Document>(id, currentId, readDocuments);

  const loadDebtor = useCallback(async () => {
    setDebtorLoading(true);
    setDebtorError('');
    try {
      const record = await api.getDebtor(id);
      if (currentId.current !== id) return;
      setDebtor(record && typeof record === 'object' ? record : null);
    } catch (err) {
      if (currentId.current === id) {
        setDebtor(null);
        setDebtorError(screenErrorText(err));
      }
    } finally {
      if (currentId.current === id) setDebtorLoading(false);
    }
  }, [id]);

  const loadPhoto = useCallback(async () => {
    let next: string | null = null;
    try {
      const photo = await api.readDebtorPhoto(id);
      if (currentId.current !== id) return;
      if (photo && Array.isArray(photo.bytes)) {
        next = URL.createObjectURL(new Blob([new Uint8Array(photo.bytes)], { type: photo.mime }));
      }
    } catch {
      if (currentId.current !== id) return;
    }
    if (photoUrlRef.current) URL.revokeObjectURL(photoUrlRef.current);
    photoUrlRef.current = next;
    setPhotoUrl(next);
  }, [id]);

  const loadRelations = useCallback(async () => {
    const list = await relations.load();
    if (!list) return;
    const pledgers = list.filter((r) => r.relation_type === 'PLEDGER');
    if (pledgers.length === 0) {
      setCollateral(new Map());
      return;
    }
    const found = new Map<string, { type?: string; description?: string }>();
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
  }, [relations.load, id]);

  const loadRelatedRoles = useCallback(async () => {
    try {
      const roles = await api.getRelatedDebtorRoles();
      if (currentId.current === id) setRelatedRoles(roles.filter((r) => r.debtor_id === id).map((r) => r.relation_type));
    } catch {
      if (currentId.current === id) setRelatedRoles([]);
    }
  }, [id]);

  useEffect(() => {
    setForm(null);
    setRelatedRoles([]);
    setCollateral(new Map());
    void loadDebtor();
    void loadPhoto();
    void debts.load();
    void loadRelations();
    void loadRelatedRoles();
    void communications.load();
    void actions.load();
    void documents.load();
    // Every read restarts when the id in the path changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(
    () => () => {
      if (photoUrlRef.current) URL.revokeObjectURL(photoUrlRef.current);
      photoUrlRef.current = null;
    },
    [],
  );

  const changePhoto = async () => {
    if (!debtor) return;
    try {
      const chosen = await openFileDialog({
        multiple: false,
        filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp'] }],
      });
      if (typeof chosen !== 'string') return;
      await api.setDebtorPhoto(id, chosen);
      await loadPhoto();
    } catch (err) {
      setDebtorError(screenErrorText(err));
    }
  };

  const changeOptOut = async (channel: string, value: boolean) => {
    try {
      await api.setDebtorOptOut(id, channel, value);
    } catch (err) {
      setDebtorError(screenErrorText(err));
      return;
    }
    await loadDebtor();
  };

  // Asks first, then runs the deletion; a failure goes where `fail` puts it.
  const confirmAndRun = async (question: string, run: () => Promise<unknown>, after: () => unknown, fail: (text: string) => void) => {
    if (!window.confirm(question)) return;
    try {
      await run();
    } catch (err) {
      fail(screenErrorText(err));
      return;
    }
    await after();
  };

  const upload = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file || !id) return;
    setUploading(true);
    documents.setError('');
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      await api.uploadDocument({
        entity_id: id,
        entity_type: 'debtor',
        file_name: file.name,
        file_content: Array.from(bytes),
        file_type: file.type || 'application/octet-stream',
        category: uploadCategory,
        is_primary: false,
      });
      await documents.load();
    } catch (err) {
      documents.setError(screenErrorText(err));
    } finally {
      setUploading(false);
    }
  };

  const backButton = (
    <button type="button" className="debtor-profile__back" onClick={() => navigate(back.path)}>
      <ArrowLeft size={14} />
      {back.label}
    </button>
  );

  if (debtorLoading) {
    return (
      <div className="debtor-profile">
        <div className="page-state">
          <Spinner size={32} />
          <p>Loading debtor...</p>
        </div>
      </div>
    );
  }

  if (debtorError !== '' || !debtor) {
    return (
      <div className="debtor-profile">
        <div className="debtor-profile__actions-bar">{backButton}</div>
        <ErrorBanner message={debtorError !== '' ? debtorError : 'Debtor not found'} />
      </div>
    );
  }

  const related = relatedRoles.length > 0;
  const fullName = `${debtor.name} ${debtor.surname}`.trim();
  const selfLabel = personLabel(debtor.surname, debtor.name);

  return (
    <div className="debtor-profile">
      <div className="debtor-profile__actions-bar">
        {backButton}
        <div className="debtor-profile__actions-right">
          <Button variant="ghost" onClick={() => setForm({ kind: 'debtor' })}>
            <Pencil size={16} />
            Edit
          </Button>
          <Button
            variant="ghost"
            onClick={() =>
              void confirmAndRun(
                `Delete debtor "${fullName}"? This also deletes their documents.`,
                () => api.deleteDebtor(id),
                () => navigate('/debtors'),
                setDebtorError,
              )
            }
          >
            <Trash2 size={16} />
            Delete
          </Button>
        </div>
      </div>

      <h1 className="debtor-profile__name">{selfLabel}</h1>
      <p className="debtor-profile__caption">Debtor profile, stored locally on your machine</p>

      <Card className="debtor-profile__header">
        <div className="debtor-profile__header-inner">
          <div className="debtor-profile__photo">
            {photoUrl ? (
              <img className="debtor-profile__photo-img" src={photoUrl} alt="Debtor profile" />
            ) : (
              <Avatar name={fullName} size={96} />
            )}
            <button type="button" className="debtor-profile__link" onClick={() => void changePhoto()}>
              Change photo
            </button>
          </div>
          <dl className="debtor-profile__fields">
            <Field label="Name" value={debtor.name} />
            <Field label="Surname" value={debtor.surname} />
            <Field label="Email" value={dashIfEmpty(debtor.email)} />
            <Field label="Phone" value={dashIfEmpty(debtor.phone)} />
            <Field label="Created" value={formatTimestamp(debtor.created_at)} />
            <Field label="Updated" value={formatTimestamp(debtor.updated_at)} />
          </dl>
        </div>
      </Card>

      {/* The communication card and the copilot panel take their places here. */}

      <Card title="Contact preferences" className="debtor-profile__card">
        <p className="debtor-profile__muted">Opted-out channels are blocked by the send guard on this device.</p>
        <div className="debtor-profile__opt-outs">
          {['email', 'sms', 'voice'].map((channel) => (
            <label key={channel} className="debtor-profile__opt-out">
              <input
                type="checkbox"
                checked={hasOptedOut(debtor.data, channel)}
                onChange={(e) => void changeOptOut(channel, e.target.checked)}
              />
              <span className="debtor-profile__opt-out-label">{channel}</span>
            </label>
          ))}
        </div>
      </Card>

      {!related && (
        <ListCard
          title="Debts"
          buttons={
            <Button size="sm" onClick={() => setForm({ kind: 'debt', debt: null })}>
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
              <Button iconOnly title="Edit debt" aria-label="Edit debt" onClick={() => setForm({ kind: 'debt', debt })}>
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
      )}

      <ListCard
        title={relations.state.items.length > 0 ? `Relations (${relations.state.items.length})` : 'Relations'}
        buttons={
          related ? null : (
            <>
              <Button size="sm" onClick={() => setForm({ kind: 'relation', role: 'GUARANTOR' })}>
                + Add Guarantor
              </Button>
              <Button size="sm" onClick={() => setForm({ kind: 'relation', role: 'PLEDGER' })}>
                + Add Pledger
              </Button>
            </>
          )
        }
        list={relations.state}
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
                  state: { fromDebtorId: id, fromDebtorLabel: selfLabel },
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
                  loadRelations,
                  relations.setError,
                )
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
      />

      <ListCard
        title="Communications"
        buttons={
          <Button size="sm" onClick={() => setForm({ kind: 'communication' })}>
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

      <ListCard
        title="Actions"
        buttons={
          <Button size="sm" onClick={() => setForm({ kind: 'action', action: null })}>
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
            <Button iconOnly title="Edit action" aria-label="Edit action" onClick={() => setForm({ kind: 'action', action: a })}>
              <Pencil size={16} />
            </Button>
            <Button
              iconOnly
              variant="danger"
              title="Delete action"
              aria-label="Delete action"
              onClick={() =>
                void confirmAndRun(
                  `Delete this ${a.type} action?`,
                  () => api.deleteAction(a.id),
                  actions.load,
                  actions.setError,
                )
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
      />

      <ListCard
        title="Documents"
        list={documents.state}
        loadingText="Loading documents..."
        emptyText="No documents yet."
        render={(doc) => (
          <div className="debtor-profile__row" key={doc.id}>
            <FileIcon size={16} className="debtor-profile__file-icon" />
            <span className="debtor-profile__row-text">{doc.file_name}</span>
            <span className="debtor-profile__row-meta">
              {doc.category} - {formatFileSize(doc.file_size)}
            </span>
            <Button
              iconOnly
              variant="danger"
              title="Delete document"
              aria-label="Delete document"
              onClick={() =>
                void confirmAndRun(
                  `Delete document "${doc.file_name}"?`,
                  () => api.deleteDocument(doc.id),
                  documents.load,
                  documents.setError,
                )
              }
            >
              <Trash2 size={16} />
            </Button>
          </div>
        )}
        footer={
          <div className="debtor-profile__upload-row">
            <Select
              className="debtor-profile__category"
              aria-label="Document category"
              value={uploadCategory}
              onChange={(e) => setUploadCategory(e.target.value)}
            >
              {documentCategories.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </Select>
            <label className={`btn btn--ghost debtor-profile__upload${uploading ? ' debtor-profile__upload--busy' : ''}`}>
              <Upload size={16} />
              {uploading ? 'Uploading...' : 'Choose file'}
              <input
                type="file"
                className="debtor-profile__file-input"
                disabled={uploading}
                onChange={(e) => void upload(e.currentTarget)}
              />
            </label>
          </div>
        }
      />

      {form?.kind === 'debtor' && (
        <DebtorEditModal
          editingId={id}
          initial={debtor}
          onClose={() => setForm(null)}
          onSaved={(saved) => {
            setDebtor(saved);
            setForm(null);
          }}
        />
      )}
      {form?.kind === 'debt' && (
        <DebtEditModal
          debtorId={id}
          editingId={form.debt?.id ?? null}
          initial={form.debt}
          onClose={() => setForm(null)}
          onSaved={() => {
            setForm(null);
            void debts.load();
          }}
        />
      )}
      {form?.kind === 'relation' && (
        <RelationEditModal
          debtorId={id}
          role={form.role}
          onClose={() => setForm(null)}
          onSaved={() => {
            setForm(null);
            void loadRelations();
          }}
        />
      )}
      {form?.kind === 'communication' && (
        <CommunicationEditModal
          debtorId={id}
          onClose={() => setForm(null)}
          onSaved={() => {
            setForm(null);
            void communications.load();
          }}
        />
      )}
      {form?.kind === 'action' && (
        <ActionEditModal
          debtorId={id}
          editingId={form.action?.id ?? null}
          initial={form.action}
          onClose={() => setForm(null)}
          onSaved={() => {
            setForm(null);
            void actions.load();
          }}
        />
      )}
    </div>
  );
}

function Field({ label, value }: { label: string; value: string }) {
  return (
    <div className="debtor-profile__field">
      <dt className="debtor-profile__field-label">{label}</dt>
      <dd className="debtor-profile__field-value">{value}</dd>
    </div>
  );
}

function ListCard<T>({
  title,
  buttons,
  list,
  loadingText,
  emptyText,
  render,
  footer,
}: {
  title: string;
  buttons?: ReactNode;
  list: ListState<T>;
  loadingText: string;
  emptyText: string;
  render: (item: T) => ReactNode;
  footer?: ReactNode;
}) {
  return (
    <Card className="debtor-profile__card">
      <div className="debtor-profile__card-header">
        <h2 className="card__heading debtor-profile__card-title">{title}</h2>
        {buttons && <div className="debtor-profile__card-buttons">{buttons}</div>}
      </div>
      <ErrorBanner message={list.error} />
      {list.loading ? (
        <p className="debtor-profile__muted">{loadingText}</p>
      ) : list.items.length === 0 ? (
        <p className="debtor-profile__muted">{emptyText}</p>
      ) : (
        <div className="debtor-profile__rows">{list.items.map(render)}</div>
      )}
      {footer}
    </Card>
  );
}
