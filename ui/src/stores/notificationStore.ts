// In-app notifications (toasts). Entries with a positive duration remove themselves.
import { createStore } from 'zustand/vanilla';
import { uuid } from '../lib/random';

export type NotificationType = 'success' | 'error' | 'warning' | 'info' | 'connection';

export interface NotificationAction {
  label: string;
  onClick: () => void;
}

export interface AppNotification {
  id: string;
  type: NotificationType;
  title: string;
  message?: string;
  duration: number;
  createdAt: number;
  action?: NotificationAction;
  secondaryAction?: NotificationAction;
}

export type NewNotification = Omit<AppNotification, 'id' | 'createdAt' | 'duration'> & { duration?: number };

export interface NotificationState {
  notifications: AppNotification[];
  addNotification(n: NewNotification): string;
  removeNotification(id: string): void;
  clearAll(): void;
}

export const DEFAULT_DURATION = 5000;

export const notificationStore = createStore<NotificationState>()((set, get) => ({
  notifications: [],
  addNotification: (n) => {
    const id = uuid();
    const entry: AppNotification = { ...n, id, duration: n.duration ?? DEFAULT_DURATION, createdAt: Date.now() };
    set({ notifications: [...get().notifications, entry] });
    if (entry.duration > 0) setTimeout(() => get().removeNotification(id), entry.duration);
    return id;
  },
  removeNotification: (id) => set({ notifications: get().notifications.filter((x) => x.id !== id) }),
  clearAll: () => set({ notifications: [] }),
}));

function shortcut(type: NotificationType) {
  return (title: string, message?: string, duration?: number) =>
    notificationStore.getState().addNotification({ type, title, message, duration });
}

export const toast = {
  success: shortcut('success'),
  error: shortcut('error'),
  warning: shortcut('warning'),
  info: shortcut('info'),
  connection: shortcut('connection'),
};
