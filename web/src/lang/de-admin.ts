// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "Status",
  "Library": "Bibliothek",
  "Catalogue": "Katalog",
  "Collections": "Sammlungen",
  "Universes": "Welten",
  "Maintenance": "Wartung",
  "Users": "Benutzer",
  "Activity": "Aktivität",
  "Encoding queue": "Kodierwarteschlange",
  "Jobs": "Aufträge",
  "Incidents": "Vorfälle",
  "Journal": "Protokoll",
  "Settings": "Einstellungen",
  "General": "Allgemein",
  "Disks": "Laufwerke",
  "Encoding": "Kodierung",
  "Network": "Netzwerk",
  "Services": "Dienste",
}
export default table
