// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "상태",
  "Library": "라이브러리",
  "Catalogue": "카탈로그",
  "Collections": "컬렉션",
  "Universes": "유니버스",
  "Maintenance": "유지 관리",
  "Users": "사용자",
  "Activity": "활동",
  "Encoding queue": "인코딩 대기열",
  "Jobs": "작업",
  "Incidents": "사고",
  "Journal": "저널",
  "Settings": "설정",
  "General": "일반",
  "Disks": "디스크",
  "Encoding": "인코딩",
  "Network": "네트워크",
  "Services": "서비스",
}
export default table
