// The session overlay's script: fills the pill from its address (what the shell opened it with)
// and the shell's "session-init" and "session-stats" events; its stop button asks the main window
// to end the hosted session.
(function () {
  'use strict';
  var pill = document.getElementById('pill');
  var arrow = document.getElementById('arrow');
  var peer = document.getElementById('peer');
  var badge = document.getElementById('badge');
  var timer = document.getElementById('timer');
  var latency = document.getElementById('latency');
  var stop = document.getElementById('stop');
  var dot = document.getElementById('dot');

  // Minutes are not wrapped into hours: 3725 s is "62:05".
  function formatDuration(secs) {
    var total = Math.max(0, Math.floor(Number(secs) || 0));
    var seconds = total % 60;
    return Math.floor(total / 60) + ':' + (seconds < 10 ? '0' : '') + seconds;
  }

  function onInit(payload) {
    var p = payload || {};
    var host = p.role === 'host';
    pill.classList.toggle('host', host);
    stop.hidden = !host;
    arrow.textContent = host ? '←' : '→';
    arrow.title = host ? '원격 제어 받는 중' : '원격 접속 중';
    peer.textContent = typeof p.peerName === 'string' && p.peerName ? p.peerName : '—';
  }

  function onStats(payload) {
    var p = payload || {};
    var ms = Number(p.latencyMs) || 0;
    timer.textContent = formatDuration(p.durationSecs);
    latency.textContent = ms > 0 ? '· ' + ms + 'ms' : '';
    badge.hidden = p.lowLatency !== true;
    dot.classList.toggle('beat');
  }

  function subscribe() {
    var api = window.__VELTRUN__;
    if (!api || typeof api.listen !== 'function') {
      setTimeout(subscribe, 50);
      return;
    }
    api.listen('session-init', onInit);
    api.listen('session-stats', onStats);
  }

  // The only part of the window that takes clicks: the shell shapes its input region to it.
  stop.addEventListener('click', function () {
    var api = window.__VELTRUN__;
    if (api && typeof api.invoke === 'function') {
      api.invoke('overlay_stop_session').catch(function () {});
    }
  });
  // "#window=<name>&role=<role>&peer=<name>": the window's title is the name the shell finds it by
  // (it then shows the page's own title again), and the pill is right from its first frame.
  var opened = new URLSearchParams(location.hash.slice(1));
  if (opened.get('window')) document.title = opened.get('window');
  if (opened.has('role')) onInit({ role: opened.get('role'), peerName: opened.get('peer') });
  subscribe();
})();
