// Small helpers the templates share.
import { t as translate } from './i18n'
import { unreachable } from './api'

export const t = translate
export const unreachableText = () => translate(unreachable)
export { retryNow } from './start'
// "Try again" on a page that failed to render.
export function reloadPage() {
  location.reload()
}
