// rtpmidi_peer.js
// A network MIDI peer written by others (npm's rtpmidi) for the interop test: it plays a scale and reports what it hears.
//
// Usage: node rtpmidi_peer.js MODULE_DIR PORT listen
//        node rtpmidi_peer.js MODULE_DIR PORT invite PEER_PORT [HEAR]
// Its session binds PORT and PORT + 1 (its library binds them on every address; it only ever
// talks to 127.0.0.1 here) and announces nothing on the network. Once a peer has joined and the
// clock is synced, it plays a scale of five notes (on and off). With invite, it invites
// 127.0.0.1:PEER_PORT and ends the session (BY) once it has heard HEAR messages (ten unless given;
// 0 for a peer that only listens) and played its own.
// The library's own logger writes to standard output, so every line of ours starts with "@@ ":
//   @@ UP name | @@ MIDI 90 3c 64 | @@ SENT | @@ BYE SENT | @@ ENDED
'use strict';

const [moduleDir, portText, mode, peerPortText, hearText] = process.argv.slice(2);
const toHear = hearText === undefined ? 10 : Number(hearText);
const rtpmidi = require(moduleDir);

const say = (line) => process.stdout.write(`@@ ${line}\n`);
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');

const session = rtpmidi.manager.createSession({
  localName: 'node peer',
  bonjourName: 'node peer',
  port: Number(portText),
  published: false,
});

let heard = 0;
let sent = false;
let ending = false;

// Every timer is set at once, so that the notes go out in this order even when the first timers
// are late.
function playScale() {
  const notes = [60, 62, 64, 65, 67];
  // sendMessage takes an array (not a Buffer) and a time on the session's clock.
  const send = (bytes) => session.sendMessage(session.now() + session.startTime, bytes);
  notes.forEach((note, i) => {
    setTimeout(() => send([0x90, note, 100]), 100 * i);
    setTimeout(() => send([0x80, note, 64]), 100 * i + 50);
  });
  setTimeout(() => { sent = true; say('SENT'); endWhenDone(); }, 100 * notes.length);
}

// The inviting side ends the session once both scales have crossed, after one clock sync round
// (the first comes 1.5 s after the data port joined).
function endWhenDone() {
  if (mode !== 'invite' || heard < toHear || !sent || ending) return;
  ending = true;
  setTimeout(() => session.end(() => { say('BYE SENT'); setTimeout(() => process.exit(0), 200); }), 2000);
}

// Its stream drops what it is given to send until its first clock sync round is complete (its
// latency and time difference are known): the scale waits for that, whichever side invited.
function whenSynced(stream, then) {
  if (stream.latency !== null && stream.timeDifference !== null) then();
  else setTimeout(() => whenSynced(stream, then), 100);
}

session.on('streamAdded', (event) => {
  say(`UP ${event.stream.name}`);
  whenSynced(event.stream, playScale);
});

session.on('streamRemoved', () => {
  say('ENDED');
  setTimeout(() => process.exit(0), 100);
});

session.on('message', (deltaTime, message) => {
  say(`MIDI ${hex(message)}`);
  heard += 1;
  endWhenDone();
});

if (mode === 'invite') session.connect({ address: '127.0.0.1', port: Number(peerPortText) });

// Never outlive the test.
setTimeout(() => { say('TIMEOUT'); process.exit(3); }, 20000);
