// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "状態",
  "Library": "ライブラリ",
  "Catalogue": "カタログ",
  "Collections": "コレクション",
  "Universes": "ユニバース",
  "Maintenance": "メンテナンス",
  "Users": "ユーザー",
  "Activity": "アクティビティ",
  "Encoding queue": "エンコードキュー",
  "Jobs": "ジョブ",
  "Incidents": "インシデント",
  "Journal": "ジャーナル",
  "Settings": "設定",
  "General": "一般",
  "Disks": "ディスク",
  "Encoding": "エンコード",
  "Network": "ネットワーク",
  "Services": "サービス",
}
export default table
