import type { ComponentType } from 'react';
import { NavLink } from 'react-router-dom';
import {
  Calendar,
  CalendarDays,
  ClipboardList,
  FileText,
  LifeBuoy,
  LogOut,
  MessageSquare,
  Settings,
  Sparkles,
  Users,
  type LucideProps,
} from 'lucide-react';

interface NavItem {
  path: string;
  label: string;
  icon: ComponentType<LucideProps>;
  exact?: boolean;
  disabled?: boolean;
  badge?: string;
}

export const navItems: NavItem[] = [
  { path: '/', label: 'Today', icon: Calendar, exact: true },
  { path: '/plan', label: 'Plan', icon: CalendarDays },
  { path: '/debtors', label: 'Debtors', icon: Users },
  { path: '/communication-tools', label: 'Communication Tools', icon: MessageSquare },
  { path: '/actions', label: 'Actions', icon: ClipboardList },
  { path: '/documents', label: 'Documents', icon: FileText },
  { path: '/copilot', label: 'Copilot', icon: Sparkles },
  { path: '/support', label: 'Support', icon: LifeBuoy, disabled: true, badge: 'Soon' },
  { path: '/settings', label: 'Settings', icon: Settings },
];

export function Sidebar({ onLogout }: { onLogout: () => void }) {
  return (
    <aside className="sidebar">
      <div className="sidebar__brand">
        <span className="sidebar__brand-text">TARNU</span>
      </div>
      <nav className="sidebar__nav">
        {navItems.map((item) => {
          const Icon = item.icon;
          if (item.disabled) {
            return (
              <div key={item.path} className="sidebar__item sidebar__item--disabled" aria-disabled="true">
                <Icon size={16} strokeWidth={1.7} />
                <span>{item.label}</span>
                {item.badge && <span className="sidebar__badge">{item.badge}</span>}
              </div>
            );
          }
          return (
            <NavLink
              key={item.path}
              to={item.path}
              end={item.exact}
              className={({ isActive }) => (isActive ? 'sidebar__item sidebar__item--active' : 'sidebar__item')}
            >
              <Icon size={16} strokeWidth={1.7} />
              <span>{item.label}</span>
            </NavLink>
          );
        })}
      </nav>
      <button type="button" className="sidebar__logout" onClick={onLogout}>
        <LogOut size={16} strokeWidth={1.7} />
        <span>Logout</span>
      </button>
    </aside>
  );
}
