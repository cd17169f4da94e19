/*
 * common.js: the page namespace SipApp and the utilities every part of the
 * console uses: DOM building (text only, never markup from data), time
 * formats, toasts, the confirm and form dialogs, offline errors, pop-up
 * placement.
 */
(function () {
  'use strict';
  var SipApp = (window.SipApp = window.SipApp || {});
  SipApp.views = SipApp.views || {};

  // ---- DOM ----
  // el('button', {class: 'btn', onclick: fn, title: t}, 'text', child, ...):
  // strings become text nodes; null and false children are skipped.
  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = String(v);
        else if (k === 'dataset') Object.keys(v).forEach(function (d) { node.dataset[d] = v[d]; });
        else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
        else if (k in node && typeof v !== 'string') node[k] = v;
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }

  function append(node, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) {
      child.forEach(function (c) { append(node, c); });
      return;
    }
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }

  function clear(node) {
    while (node && node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function $(sel, root) {
    return (root || document).querySelector(sel);
  }

  function $all(sel, root) {
    return Array.prototype.slice.call((root || document).querySelectorAll(sel));
  }

  SipApp.dom = { el: el, append: append, clear: clear, $: $, $all: $all };

  // ---- formats ----
  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  // Milliseconds -> "YYYY-MM-DD HH:MM:SS" in local time; 0 -> "—".
  function time(ms) {
    if (!ms) return '—';
    var d = new Date(Number(ms));
    if (isNaN(d.getTime())) return '—';
    return (
      d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
      pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds())
    );
  }

  // Seconds -> mm:ss, h:mm:ss from one hour.
  function duration(sec) {
    var s = Math.max(0, Math.floor(Number(sec) || 0));
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var r = s % 60;
    return h > 0 ? h + ':' + pad2(m) + ':' + pad2(r) : pad2(m) + ':' + pad2(r);
  }

  SipApp.fmt = { time: time, duration: duration, pad2: pad2 };

  // ---- errors and helpers ----
  var OFFLINE_TEXTS = ['尚未连接软电话', '连接已断开', 'SDK 实例已销毁'];

  function errText(e) {
    if (!e) return '';
    if (typeof e === 'string') return e;
    return e.message || String(e);
  }

  function isOffline(e) {
    var t = errText(e);
    return OFFLINE_TEXTS.some(function (s) { return t.indexOf(s) >= 0; });
  }

  // Toasts a failed request ("prefix" + the server's text); an offline
  // failure only reaches the browser console.
  function reportError(e, prefix) {
    if (isOffline(e)) {
      console.log('[console] ' + (prefix || '') + errText(e));
      return;
    }
    toast((prefix || '') + errText(e), 'err');
  }

  // An action the user asked for (a save, a call, a delete) that failed: its
  // error is always shown. A request that found no connection says what was
  // not done: "未连接软电话，" and notDone ("操作未执行" when not given); one
  // whose connection closed before the answer may or may not have been done.
  function actionText(e, prefix, notDone) {
    var t = errText(e);
    if (t.indexOf('连接已断开') >= 0) return '与软电话的连接已断开，结果未知';
    if (isOffline(e)) return '未连接软电话，' + (notDone || '操作未执行');
    return (prefix || '') + t;
  }

  function reportActionError(e, prefix, notDone) {
    toast(actionText(e, prefix, notDone), 'err');
  }

  // The failure of a request that was never sent: the page has no connection.
  function notConnected() {
    return Object.assign(new Error('尚未连接软电话'), { code: 'not_connected' });
  }

  // Runs an action the user asked for: fn() -> promise while the page has a
  // connection, then onOk(answer); a failure, also of a page without a
  // connection, is toasted as reportActionError does.
  function act(fn, onOk, prefix, notDone) {
    return attempt(function () {
      var store = SipApp.store;
      if (!store || !store.state.connected || !store.sdk) throw notConnected();
      return fn(store.sdk);
    }).then(onOk, function (e) {
      reportActionError(e, prefix, notDone);
    });
  }

  function debounce(fn, ms) {
    var t = null;
    var d = function () {
      var args = arguments;
      var self = this;
      if (t) clearTimeout(t);
      t = setTimeout(function () {
        t = null;
        fn.apply(self, args);
      }, ms);
    };
    d.cancel = function () {
      if (t) clearTimeout(t);
      t = null;
    };
    d.flush = function () {
      if (!t) return;
      clearTimeout(t);
      t = null;
      fn();
    };
    return d;
  }

  // fn() as a promise, also when it throws.
  function attempt(fn) {
    try {
      return Promise.resolve(fn());
    } catch (e) {
      return Promise.reject(e);
    }
  }

  SipApp.util = {
    errText: errText,
    isOffline: isOffline,
    reportError: reportError,
    actionText: actionText,
    reportActionError: reportActionError,
    notConnected: notConnected,
    act: act,
    debounce: debounce,
    attempt: attempt
  };

  // ---- toasts and dialogs ----
  // kind: undefined (plain), "ok" (green) or "err" (red; stays 6 s).
  function toast(text, kind) {
    var box = document.getElementById('toasts');
    if (!box) return;
    var t = el('div', { class: 'toast' + (kind ? ' ' + kind : ''), role: kind === 'err' ? 'alert' : 'status' }, String(text));
    box.appendChild(t);
    setTimeout(function () {
      if (t.parentNode) t.parentNode.removeChild(t);
    }, kind === 'err' ? 6000 : 3000);
  }

  function modal(title, body, onOk, onCancel) {
    var root = document.getElementById('modal-root') || document.body;
    var okBtn = el('button', { class: 'btn primary', type: 'button' }, '确定');
    var cancelBtn = el('button', { class: 'btn', type: 'button' }, '取消');
    var box = el(
      'div',
      { class: 'modal', role: 'dialog', 'aria-modal': 'true' },
      el('div', { class: 'modal-title' }, title),
      el('div', { class: 'modal-body' }, body),
      el('div', { class: 'modal-actions' }, cancelBtn, okBtn)
    );
    var mask = el('div', { class: 'modal-mask', 'data-opens-dialog': '1' }, box);
    function done() {
      document.removeEventListener('keydown', onKey, true);
      if (mask.parentNode) mask.parentNode.removeChild(mask);
    }
    function onKey(ev) {
      if (ev.key === 'Escape') {
        ev.stopPropagation();
        done();
        onCancel();
      }
    }
    // onOk(close) returns false to keep the dialog open and close it later.
    okBtn.addEventListener('click', function () {
      if (onOk(done) !== false) done();
    });
    cancelBtn.addEventListener('click', function () {
      done();
      onCancel();
    });
    document.addEventListener('keydown', onKey, true);
    root.appendChild(mask);
    okBtn.focus();
    return box;
  }

  // Resolves true ("确定") or false ("取消", Escape).
  function confirmDialog(title, message) {
    return new Promise(function (resolve) {
      modal(title, el('p', { class: 'modal-message' }, message), function () { resolve(true); }, function () { resolve(false); });
    });
  }

  // fields: [{name, label, type: "text"|"password"|"number"|"select"|"checkbox"|"textarea",
  //           value, placeholder, options: [{value, label}]}]
  // Resolves {name: value} (checkbox: boolean) or null when cancelled.
  // opts.submit(values) -> Promise: "确定" waits for it, the form stays open
  // meanwhile, and a rejection's text shows in the form, which stays open
  // with everything typed. Enter submits, except in a multi-line field and
  // while an input method is composing.
  function formDialog(title, fields, opts) {
    var submit = opts && opts.submit;
    return new Promise(function (resolve) {
      var inputs = {};
      var okButton = null;
      var form = el('form', { class: 'form-dialog', onsubmit: function (ev) { ev.preventDefault(); } });
      var errLine = el('div', { class: 'form-error', role: 'alert', hidden: true });
      form.addEventListener('keydown', function (ev) {
        if (ev.key !== 'Enter' || ev.isComposing || ev.keyCode === 229) return;
        if (ev.shiftKey || ev.ctrlKey || ev.altKey || ev.metaKey) return;
        var t = ev.target;
        if (!t || t.tagName === 'TEXTAREA' || t.tagName === 'BUTTON' || t.tagName === 'SELECT') return;
        ev.preventDefault();
        if (okButton && !okButton.disabled) okButton.click();
      });
      (fields || []).forEach(function (f) {
        var input;
        if (f.type === 'checkbox') {
          input = el('input', { type: 'checkbox', name: f.name, checked: !!f.value });
          form.appendChild(el('label', { class: 'form-check' }, input, ' ', f.label || ''));
        } else {
          if (f.type === 'select') {
            input = el('select', { name: f.name });
            (f.options || []).forEach(function (o) {
              input.appendChild(el('option', { value: String(o.value) }, o.label === undefined ? String(o.value) : o.label));
            });
            input.value = f.value === undefined ? '' : String(f.value);
          } else if (f.type === 'textarea') {
            input = el('textarea', { name: f.name, placeholder: f.placeholder || null, rows: 4 });
            input.value = f.value === undefined ? '' : String(f.value);
          } else {
            input = el('input', { type: f.type || 'text', name: f.name, placeholder: f.placeholder || null });
            input.value = f.value === undefined || f.value === null ? '' : String(f.value);
          }
          form.appendChild(el('label', { class: 'form-row' }, el('span', { class: 'form-label' }, f.label || ''), input));
        }
        inputs[f.name] = input;
      });
      form.appendChild(errLine);
      var box = modal(
        title,
        form,
        function (close) {
          var out = {};
          Object.keys(inputs).forEach(function (k) {
            out[k] = inputs[k].type === 'checkbox' ? inputs[k].checked : inputs[k].value;
          });
          if (!submit) {
            resolve(out);
            return;
          }
          okButton.disabled = true;
          errLine.hidden = true;
          attempt(function () { return submit(out); }).then(
            function () {
              close();
              resolve(out);
            },
            function (e) {
              okButton.disabled = false;
              errLine.textContent = errText(e);
              errLine.hidden = false;
            }
          );
          return false;
        },
        function () { resolve(null); }
      );
      okButton = box.querySelector('.modal-actions .primary');
      var first = form.querySelector('input:not([type=checkbox]),select,textarea');
      if (first) first.focus();
    });
  }

  // Shows a pop-up at (x, y), or centred without a point, kept 8 px inside
  // the window.
  function placePopup(node, x, y) {
    node.hidden = false;
    node.style.left = '0px';
    node.style.top = '0px';
    var w = node.offsetWidth;
    var h = node.offsetHeight;
    var vw = window.innerWidth;
    var vh = window.innerHeight;
    var left = typeof x === 'number' ? x : (vw - w) / 2;
    var top = typeof y === 'number' ? y : (vh - h) / 2;
    left = Math.max(8, Math.min(left, vw - w - 8));
    top = Math.max(8, Math.min(top, vh - h - 8));
    node.style.left = Math.round(left) + 'px';
    node.style.top = Math.round(top) + 'px';
  }

  // The point of a click, for the pop-ups that open where they were asked.
  function pointOf(ev) {
    if (ev && typeof ev.clientX === 'number' && (ev.clientX || ev.clientY)) return { x: ev.clientX, y: ev.clientY };
    var t = ev && ev.currentTarget && ev.currentTarget.getBoundingClientRect ? ev.currentTarget.getBoundingClientRect() : null;
    return t ? { x: t.left, y: t.bottom + 4 } : { x: undefined, y: undefined };
  }

  // ---- numbers ----
  // The comparable form of a number: no "sip:"/"sips:", no < > ； ;, cut at
  // the first ? and @, no white space or - ( ) [ ] _ . /, lower case.
  function norm(n) {
    var s = String(n === undefined || n === null ? '' : n);
    s = s.replace(/^\s*sips?:/i, '');
    s = s.replace(/[<>；;]/g, '');
    var q = s.indexOf('?');
    if (q >= 0) s = s.slice(0, q);
    var at = s.indexOf('@');
    if (at >= 0) s = s.slice(0, at);
    return s.replace(/[\s\-()\[\]_./]/g, '').toLowerCase();
  }

  function selfNumber() {
    var st = SipApp.store && SipApp.store.state;
    return norm(st && st.register ? st.register.account : '');
  }

  function isSelf(n) {
    var me = selfNumber();
    return !!me && norm(n) === me;
  }

  function sameNumber(a, b) {
    var x = norm(a);
    return !!x && x === norm(b);
  }

  SipApp.display = SipApp.display || {};
  SipApp.display.norm = norm;
  SipApp.display.selfNumber = selfNumber;
  SipApp.display.isSelf = isSelf;
  SipApp.display.sameNumber = sameNumber;

  SipApp.ui = { toast: toast, confirm: confirmDialog, form: formDialog, placePopup: placePopup, pointOf: pointOf };
})();
