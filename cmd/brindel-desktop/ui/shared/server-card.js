// One look for every server card, and the short form of a server's address.
(function () {
  "use strict";
  var ZONE = "on.brindel.app", DOMAIN = "brindel.app";

  function esc(s) {
    return String(s == null ? "" : s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  // https://[ip-label.]name.on.brindel.app[:port][/] -> brindel.app/name; else the URL
  // without its scheme, a final ":443" and final "/" characters.
  function shortAddress(url) {
    var u = String(url || "");
    var m = /^https:\/\/(?:\d{1,3}-\d{1,3}-\d{1,3}-\d{1,3}\.)?([a-z0-9-]+)\.on\.brindel\.app\.?(?::\d+)?\/?$/i.exec(u);
    if (m) return DOMAIN + "/" + m[1].toLowerCase();
    u = u.replace(/^https?:\/\//i, "");
    u = u.replace(/\/+$/, "");
    u = u.replace(/:443$/, "");
    return u;
  }

  var ICONS = {
    monitor: '<svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6"><rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/></svg>',
    server: '<svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6"><rect x="4" y="3" width="16" height="8" rx="2"/><rect x="4" y="13" width="16" height="8" rx="2"/><path d="M8 7h.01M8 17h.01"/></svg>'
  };

  // A card: { icon, name, badge, line (markup), side (markup), opens (value for data-open) }.
  function card(c) {
    var opens = c.opens != null;
    var attrs = opens ? ' class="card opens" role="button" tabindex="0" data-open="' + esc(c.opens) + '"' : ' class="card dim"';
    return "<div" + attrs + ">" + (ICONS[c.icon] || ICONS.server) +
      '<div class="body"><div class="name">' + esc(c.name) +
      (c.badge ? '<span class="badge">' + esc(c.badge) + "</span>" : "") + "</div>" +
      (c.line ? '<div class="line">' + c.line + "</div>" : "") + "</div>" +
      (c.side ? '<div class="side">' + c.side + "</div>" : "") + "</div>";
  }

  window.ServerCard = { esc: esc, shortAddress: shortAddress, card: card, zone: ZONE };
})();
