// Administration texts, loaded when the administration is first opened.
import type { Table } from '../lib/i18n'

const table: Table = {
  "Status": "Estado",
  "Library": "Biblioteca",
  "Catalogue": "Catálogo",
  "Collections": "Coleções",
  "Universes": "Universos",
  "Maintenance": "Manutenção",
  "Users": "Utilizadores",
  "Activity": "Atividade",
  "Encoding queue": "Fila de codificação",
  "Jobs": "Tarefas",
  "Incidents": "Incidentes",
  "Journal": "Registo",
  "Settings": "Definições",
  "General": "Geral",
  "Disks": "Discos",
  "Encoding": "Codificação",
  "Network": "Rede",
  "Services": "Serviços",
}
export default table
