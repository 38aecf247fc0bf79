// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "État",
  "Library": "Bibliothèque",
  "Catalogue": "Catalogue",
  "Collections": "Collections",
  "Universes": "Univers",
  "Maintenance": "Maintenance",
  "Users": "Utilisateurs",
  "Activity": "Activité",
  "Encoding queue": "File d’encodage",
  "Jobs": "Tâches",
  "Incidents": "Incidents",
  "Journal": "Journal",
  "Settings": "Réglages",
  "General": "Général",
  "Disks": "Disques",
  "Encoding": "Encodage",
  "Network": "Réseau",
  "Services": "Services",
}
export default table
