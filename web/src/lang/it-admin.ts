// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "Stato",
  "Library": "Libreria",
  "Catalogue": "Catalogo",
  "Collections": "Collezioni",
  "Universes": "Universi",
  "Maintenance": "Manutenzione",
  "Users": "Utenti",
  "Activity": "Attività",
  "Encoding queue": "Coda di codifica",
  "Jobs": "Processi",
  "Incidents": "Incidenti",
  "Journal": "Registro",
  "Settings": "Impostazioni",
  "General": "Generali",
  "Disks": "Dischi",
  "Encoding": "Codifica",
  "Network": "Rete",
  "Services": "Servizi",
}
export default table
