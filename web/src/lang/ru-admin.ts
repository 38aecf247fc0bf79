// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "Состояние",
  "Library": "Библиотека",
  "Catalogue": "Каталог",
  "Collections": "Коллекции",
  "Universes": "Вселенные",
  "Maintenance": "Обслуживание",
  "Users": "Пользователи",
  "Activity": "Активность",
  "Encoding queue": "Очередь кодирования",
  "Jobs": "Задания",
  "Incidents": "Инциденты",
  "Journal": "Журнал",
  "Settings": "Настройки",
  "General": "Общие",
  "Disks": "Диски",
  "Encoding": "Кодирование",
  "Network": "Сеть",
  "Services": "Сервисы",
}
export default table
