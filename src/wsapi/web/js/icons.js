/*
 * icons.js: the console's fixed SVG icons (24x24 paths, the only markup the
 * page ever inserts) and the two-state icon button built from them.
 */
(function () {
  'use strict';
  var SipApp = window.SipApp;
  var SVG_NS = 'http://www.w3.org/2000/svg';

  var PATHS = {
    speaker: 'M3 9v6h4l5 5V4L7 9H3zm13.5 3A4.5 4.5 0 0 0 14 8v8a4.47 4.47 0 0 0 2.5-4zM14 3.2v2.1a7 7 0 0 1 0 13.4v2.1a9 9 0 0 0 0-17.6z',
    speakerOff: 'M16.5 12A4.5 4.5 0 0 0 14 8v2.2l2.45 2.45c.03-.2.05-.42.05-.65zM19 12c0 .94-.2 1.82-.54 2.64l1.51 1.51A8.8 8.8 0 0 0 21 12a9 9 0 0 0-7-8.8v2.1A7 7 0 0 1 19 12zM4.27 3 3 4.27 7.73 9H3v6h4l5 5v-6.73l4.25 4.25A7 7 0 0 1 14 18.7v2.1a9 9 0 0 0 3.69-1.81L19.73 21 21 19.73l-9-9L4.27 3zM12 4 9.91 6.09 12 8.18V4z',
    mic: 'M12 14a3 3 0 0 0 3-3V5a3 3 0 0 0-6 0v6a3 3 0 0 0 3 3zm5.3-3A5.3 5.3 0 0 1 12 16.1 5.3 5.3 0 0 1 6.7 11H5a7 7 0 0 0 6 6.72V21h2v-3.28A7 7 0 0 0 19 11h-1.7z',
    micOff: 'M19 11h-1.7c0 .74-.16 1.43-.43 2.05l1.23 1.23A6.9 6.9 0 0 0 19 11zm-4.02.17L9 5.18V5a3 3 0 0 1 6 0v6l-.02.17zM4.27 3 3 4.27l6.01 6.01V11a3 3 0 0 0 4.4 2.65l1.66 1.66A5.3 5.3 0 0 1 12 16.1 5.3 5.3 0 0 1 6.7 11H5a7 7 0 0 0 6 6.72V21h2v-3.28a6.9 6.9 0 0 0 2.55-.9L19.73 21 21 19.73 4.27 3z',
    video: 'M17 10.5V7a1 1 0 0 0-1-1H4a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-3.5l4 4v-11l-4 4z',
    videoOff: 'M21 6.5l-4 4V7a1 1 0 0 0-1-1H9.82L21 17.18V6.5zM3.27 2 2 3.27 4.73 6H4a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h12c.21 0 .39-.08.54-.18L19.73 21 21 19.73 3.27 2z',
    rotate: 'M7.11 8.53 5.7 7.11A8 8 0 0 0 4.07 11h2.02c.14-.87.49-1.72 1.02-2.47zM6.09 13H4.07a8 8 0 0 0 1.62 3.89l1.41-1.42A5.9 5.9 0 0 1 6.09 13zm1.01 5.32A8 8 0 0 0 11 19.93V17.9a5.9 5.9 0 0 1-2.48-1.02L7.1 18.32zM13 4.07V1L8.45 5.55 13 10V6.09A6 6 0 0 1 13 17.9v2.02A8 8 0 0 0 13 4.07z',
    mirror: 'M15 21h2v-2h-2v2zm4-12h2V7h-2v2zM3 5v14a2 2 0 0 0 2 2h4v-2H5V5h4V3H5a2 2 0 0 0-2 2zm16-2v2h2a2 2 0 0 0-2-2zm-8 20h2V1h-2v22zm8-6h2v-2h-2v2zM15 5h2V3h-2v2zm4 8h2v-2h-2v2zm0 8a2 2 0 0 0 2-2h-2v2z',
    dialpad: 'M12 19a2 2 0 1 0 0 4 2 2 0 0 0 0-4zM6 1a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm0 6a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm0 6a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm12-8a2 2 0 1 0 0-4 2 2 0 0 0 0 4zm-6 8a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm6 0a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm0-6a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm-6 0a2 2 0 1 0 0 4 2 2 0 0 0 0-4zm0-6a2 2 0 1 0 0 4 2 2 0 0 0 0-4z'
  };

  function svg(name) {
    var s = document.createElementNS(SVG_NS, 'svg');
    s.setAttribute('viewBox', '0 0 24 24');
    s.setAttribute('aria-hidden', 'true');
    s.setAttribute('class', 'icon');
    var p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', PATHS[name] || '');
    s.appendChild(p);
    return s;
  }

  // A button with two looks: toggle({on: icon, off: icon, titleOn, titleOff,
  // onClick(state)}); .set(state) redraws it, .state reads it.
  function toggle(o) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn icon-btn';
    var t = {
      el: b,
      state: false,
      set: function (on) {
        t.state = !!on;
        while (b.firstChild) b.removeChild(b.firstChild);
        b.appendChild(svg(t.state ? o.on : o.off));
        b.title = t.state ? o.titleOn || '' : o.titleOff || '';
        b.setAttribute('aria-label', b.title);
        b.classList.toggle('on', t.state && !!o.highlightOn);
      }
    };
    b.addEventListener('click', function () {
      if (o.onClick) o.onClick(t.state);
    });
    t.set(false);
    return t;
  }

  SipApp.icons = { PATHS: PATHS, svg: svg, toggle: toggle };
})();
