// The ONVIF client a recorder would be, for the tests: prints what it found as JSON.
//   node client.js probe MILLISECONDS          WS-Discovery: every device that answered
//   node client.js connect HOST PORT [USER PASSWORD]
//                                              every profile (by Media2 where offered), with its stream
//                                              and snapshot URIs; what
//                                              asking for a profile of its own, deleting the first and
//                                              its stream over HTTP gave
//   node client.js recordings HOST PORT     the recordings the device keeps: token, track and replay address of each
//   node client.js events HOST PORT SECONDS [USER PASSWORD]
//                                              each message its PullPoint loop receives, a JSON line each
'use strict';
const onvif = require('onvif');
const [command, ...args] = process.argv.slice(2);

function probe(ms) {
  const start = Date.now();
  onvif.Discovery.probe({timeout: ms, resolve: false}, (err, found) => {
    if (err) return fail(err);
    console.log(JSON.stringify(found.map(d => ({
      address: d.probeMatches.probeMatch.endpointReference.address,
      xaddrs: d.probeMatches.probeMatch.XAddrs, scopes: d.probeMatches.probeMatch.scopes,
    })).concat([{seconds: (Date.now() - start) / 1000}])));
  });
}

function connect(host, port, username, password) {
  new onvif.Cam({hostname: host, port: +port, path: '/onvif/device_service', timeout: 5000, username, password},
    function (err) {
      if (err) return fail(err);
      const cam = this, out = {profiles: [], media2: cam.media2Support};
      let left = cam.profiles.length * 2 + 3;
      const done = () => { if (--left === 0) console.log(JSON.stringify(out)); };
      const said = (err, what) => err ? 'error: ' + err.message : what;
      cam.createProfile({name: 'recorder'}, (err, p) => { out.created = said(err, p && p.$.token); done(); });
      cam.deleteProfile(cam.profiles[0].$.token, err => { out.deleted = said(err, 'deleted'); done(); });
      cam.getStreamUri({protocol: 'HTTP', profileToken: cam.profiles[0].$.token}, (err, s) => {
        out.http = said(err, s && s.uri); done();
      });
      cam.profiles.forEach((p, i) => {
        const e = p.videoEncoderConfiguration;
        out.profiles[i] = {token: p.$.token, width: +e.resolution.width, height: +e.resolution.height,
                           fps: +e.rateControl.frameRateLimit};
        cam.getStreamUri({protocol: 'RTSP', profileToken: p.$.token}, (err, s) => {
          out.profiles[i].stream = err ? 'error: ' + err.message : s.uri; done();
        });
        cam.getSnapshotUri({profileToken: p.$.token}, (err, s) => {
          out.profiles[i].snapshot = err ? 'error: ' + err.message : s.uri; done();
        });
      });
    });
}

function recordings(host, port) {
  new onvif.Cam({hostname: host, port: +port, path: '/onvif/device_service', timeout: 5000}, function (err) {
    if (err) return fail(err);
    this.getRecordings((err, found) => {
      if (err) return fail(err);
      const out = [].concat(found || []).map(r => ({token: r.recordingToken, track: [].concat(r.tracks.track)[0].trackToken}));
      // Where each replays, and how many the search service counts.
      let left = out.length + 1;
      const done = () => { if (--left === 0) console.log(JSON.stringify(out)); };
      out.forEach(r => this.getReplayUri({recordingToken: r.token}, (err, uri) => {
        r.replay = err ? 'error: ' + err.message : uri; done();
      }));
      this.getRecordingSummary((err, summary) => {
        out.forEach(r => { r.counted = err ? 'error: ' + err.message : +summary.numberRecordings; }); done();
      });
    });
  });
}

function items(list) {
  const out = {};
  for (const item of [].concat(list || [])) out[item.$.Name] = item.$.Value;
  return out;
}

function events(host, port, seconds, username, password) {
  new onvif.Cam({hostname: host, port: +port, path: '/onvif/device_service', timeout: 5000, username, password},
    function (err) {
      if (err) return fail(err);
      this.on('eventsError', e => console.log(JSON.stringify({error: String(e && e.message || e)})));
      this.on('event', m => {
        const message = m.message.message;
        console.log(JSON.stringify({topic: m.topic._, at: Date.now() / 1000, time: message.$.UtcTime,
                                    operation: message.$.PropertyOperation, source: items(message.source.simpleItem),
                                    data: items(message.data.simpleItem)}));
      });
      setTimeout(() => process.exit(0), +seconds * 1000);
    });
}

function fail(err) {
  console.log(JSON.stringify({error: String(err && err.message || err)}));
  process.exit(1);
}

if (command === 'probe') probe(+args[0]);
else if (command === 'connect') connect(...args);
else if (command === 'events') events(...args);
else if (command === 'recordings') recordings(...args);
else fail('usage: client.js probe MS | connect HOST PORT [USER PASSWORD]');
