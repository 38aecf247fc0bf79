// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "Estado",
  "Library": "Biblioteca",
  "Catalogue": "Catálogo",
  "Collections": "Colecciones",
  "Universes": "Universos",
  "Maintenance": "Mantenimiento",
  "Users": "Usuarios",
  "Activity": "Actividad",
  "Encoding queue": "Cola de codificación",
  "Jobs": "Trabajos",
  "Incidents": "Incidencias",
  "Journal": "Registro",
  "Settings": "Ajustes",
  "General": "General",
  "Disks": "Discos",
  "Encoding": "Codificación",
  "Network": "Red",
  "Services": "Servicios",
}
export default table
