// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "Status",
  "Library": "Bibliotheek",
  "Catalogue": "Catalogus",
  "Collections": "Collecties",
  "Universes": "Werelden",
  "Maintenance": "Onderhoud",
  "Users": "Gebruikers",
  "Activity": "Activiteit",
  "Encoding queue": "Coderingswachtrij",
  "Jobs": "Taken",
  "Incidents": "Incidenten",
  "Journal": "Logboek",
  "Settings": "Instellingen",
  "General": "Algemeen",
  "Disks": "Schijven",
  "Encoding": "Codering",
  "Network": "Netwerk",
  "Services": "Diensten",
}
export default table
