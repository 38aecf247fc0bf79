// Runs before the application code has loaded: lays the page out for televisions, starts
// the first requests so that their answers overlap the loading of the code, and removes
// the launch screen.
(function () {
  var ua = navigator.userAgent || ''
  var doc = document.documentElement
  var session = window.sessionStorage
  var params = new URLSearchParams(location.search)
  var app = params.get('app')
  if (app) {
    try {
      if (app === 'webos') session.setItem('brindel.webos', String(history.length))
      if (app === 'desktop') session.setItem('brindel.desktop', '1')
    } catch (e) {}
    if (app === 'webos') {
      params.delete('app')
      var q = params.toString()
      history.replaceState(history.state, '', location.pathname + (q ? '?' + q : '') + location.hash)
    }
  }
  var tv = ua.indexOf(' BrindelTV') >= 0
  try { tv = tv || session.getItem('brindel-tv') === '1' } catch (e) {}
  var viewport = document.querySelector('meta[name=viewport]')
  if (tv) {
    doc.classList.add('tv')
    if (viewport) viewport.setAttribute('content', 'width=1280, user-scalable=no')
  } else if (/Web0S|webOS/.test(ua) && window.innerWidth > 1280) {
    doc.classList.add('zoomed')
    doc.style.setProperty('--zoom', String(window.innerWidth / 1280))
    if (viewport) viewport.setAttribute('content', 'width=1280, user-scalable=no')
  }

  // Early requests, taken at most once each by the API layer. The home page's two are sent
  // only once the status says someone is signed in who may see it (else they would only be
  // refused); until then they stand for an answer of null, which the API layer asks for itself.
  var early = {}
  function ask(path) {
    return fetch(path, { credentials: 'same-origin', headers: { 'X-Brindel': '1' } })
  }
  var status = ask('/api/status')
  early['/api/status'] = status
  if (location.pathname === '/') {
    var who = status.then(function (r) { return r.ok ? r.clone().json() : null }).catch(function () { return null })
    var after = function (path) {
      return who.then(function (s) {
        return s && s.user && s.onboarded !== false && !s.choose_profile ? ask(path) : null
      })
    }
    early['/api/home'] = after('/api/home')
    early['/api/worlds'] = after('/api/worlds')
  }
  window.brindelEarly = early

  // The launch animation is switched off: the screen goes as soon as the page can draw.
  function done() {
    var s = document.getElementById('splash')
    if (s) s.classList.add('gone')
    setTimeout(function () { if (s && s.parentNode) s.parentNode.removeChild(s) }, 400)
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', done)
  else done()
})()
