import { useLocation } from 'react-router-dom';
import { Avatar } from '../components';
import { SyncBadge } from './SyncBadge';

export const pageTitles: Record<string, string> = {
  '/': 'Today',
  '/plan': 'Plan',
  '/debtors': 'Debtors',
  '/communication-tools': 'Communication Tools',
  '/actions': 'Actions',
  '/documents': 'Documents',
  '/copilot': 'Copilot',
  '/support': 'Support',
  '/settings': 'Settings',
};

export function titleFor(path: string): string {
  if (Object.prototype.hasOwnProperty.call(pageTitles, path)) return pageTitles[path];
  if (path.startsWith('/debtors/')) return 'Debtor Profile';
  return 'TARNU';
}

export function TopHeader() {
  const { pathname } = useLocation();
  return (
    <header className="top-header">
      <h1 className="top-header__title">{titleFor(pathname)}</h1>
      <div className="top-header__right">
        <SyncBadge />
        <Avatar name="Agent" size={28} />
      </div>
    </header>
  );
}
