// The reference: a bare reliable data channel between the two pages (a second peer connection,
// loopback ICE), warmed up with 4 MiB so its association's congestion window has opened as the
// session's has (the app's file channel shares the session's association). Its `measure(bytes)`
// feeds random bytes in 64 KiB messages as fast as the buffered amount allows (above 4 MiB it
// waits for the low-water event at 1 MiB) and answers the milliseconds from the first send to the
// last byte's arrival.
export async function bareChannel(fromPage, toPage) {
  const setUp = (role) => {
    const pc = new RTCPeerConnection();
    window.__bare = { pc, candidates: [], expect: Infinity, got: 0, doneAt: 0 };
    pc.onicecandidate = (e) => e.candidate && window.__bare.candidates.push(e.candidate.toJSON());
    if (role === 'to') {
      pc.ondatachannel = (e) => {
        const ch = e.channel;
        ch.binaryType = 'arraybuffer';
        ch.onmessage = (m) => {
          const bare = window.__bare;
          bare.got += m.data.byteLength;
          if (!bare.doneAt && bare.got >= bare.expect) bare.doneAt = performance.timeOrigin + performance.now();
        };
      };
    } else {
      window.__bare.ch = pc.createDataChannel('bare', { ordered: true });
    }
  };
  await fromPage.evaluate(setUp, 'from');
  await toPage.evaluate(setUp, 'to');
  const offer = await fromPage.evaluate(async () => {
    const o = await window.__bare.pc.createOffer();
    await window.__bare.pc.setLocalDescription(o);
    return o;
  });
  const answer = await toPage.evaluate(async (o) => {
    await window.__bare.pc.setRemoteDescription(o);
    const a = await window.__bare.pc.createAnswer();
    await window.__bare.pc.setLocalDescription(a);
    return a;
  }, offer);
  await fromPage.evaluate((a) => window.__bare.pc.setRemoteDescription(a), answer);
  // Trickle the candidates both ways until the channel opens.
  const exchange = async (a, b) => {
    const cs = await a.evaluate(() => window.__bare.candidates.splice(0));
    await b.evaluate((list) => Promise.all(list.map((c) => window.__bare.pc.addIceCandidate(c))), cs);
  };
  for (let i = 0; i < 100; i++) {
    await exchange(fromPage, toPage);
    await exchange(toPage, fromPage);
    if (await fromPage.evaluate(() => window.__bare.ch.readyState === 'open')) break;
    await fromPage.waitForTimeout(50);
  }
  const measure = async (bytes) => {
    await toPage.evaluate((n) => {
      window.__bare.got = 0;
      window.__bare.doneAt = 0;
      window.__bare.expect = n;
    }, bytes);
    const t0 = await fromPage.evaluate(async (count) => {
      const ch = window.__bare.ch;
      ch.bufferedAmountLowThreshold = 1 << 20;
      const data = crypto.getRandomValues(new Uint8Array(65_536));
      const t = performance.timeOrigin + performance.now();
      for (let sent = 0; sent < count; sent += data.length) {
        if (ch.bufferedAmount > 4 << 20) await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
        ch.send(data.subarray(0, Math.min(data.length, count - sent)));
      }
      return t;
    }, bytes);
    await toPage.waitForFunction(() => window.__bare.doneAt, null, { timeout: 300_000, polling: 5 });
    return (await toPage.evaluate(() => window.__bare.doneAt)) - t0;
  };
  await measure(4 << 20);
  return {
    measure,
    close: async () => {
      await fromPage.evaluate(() => window.__bare.pc.close());
      await toPage.evaluate(() => window.__bare.pc.close());
    },
  };
}
