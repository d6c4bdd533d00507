// Reports to the test whether the bridge is visible here (the sandboxed copy has an opaque origin).
window.bridgeSeen = typeof window.__VELTRUN__ + '/' + typeof window.__veltrunPost;
try { parent.postMessage({ origin: self.origin, seen: window.bridgeSeen }, '*'); } catch (e) {}
