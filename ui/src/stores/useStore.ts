// Subscribes a Preact component to a slice of a vanilla zustand store.
import { useSyncExternalStore } from 'preact/compat';
import type { StoreApi } from 'zustand/vanilla';
import { appStore, type AppState } from './appStore';
import { notificationStore, type NotificationState } from './notificationStore';

export function useStoreSlice<S, T>(store: StoreApi<S>, selector: (s: S) => T): T {
  return useSyncExternalStore(store.subscribe, () => selector(store.getState()));
}

export function useApp<T>(selector: (s: AppState) => T): T {
  return useStoreSlice(appStore, selector);
}

export function useNotifications<T>(selector: (s: NotificationState) => T): T {
  return useStoreSlice(notificationStore, selector);
}
