// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "状态",
  "Library": "媒体库",
  "Catalogue": "目录",
  "Collections": "合集",
  "Universes": "宇宙",
  "Maintenance": "维护",
  "Users": "用户",
  "Activity": "活动",
  "Encoding queue": "编码队列",
  "Jobs": "任务",
  "Incidents": "事件",
  "Journal": "日志",
  "Settings": "设置",
  "General": "常规",
  "Disks": "磁盘",
  "Encoding": "编码",
  "Network": "网络",
  "Services": "服务",
}
export default table
