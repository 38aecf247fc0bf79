// The rule builder's choices: for each field of a collection's conditions, the operators this
// client offers (the server's rules take more; these are the ones that read well on the page).
export const operators: Record<string, string[]> = {
  kind: ['eq', 'ne'],
  lang: ['eq', 'ne', 'in', 'nin'],
  year: ['gte', 'lte', 'eq'],
  rating: ['gte', 'lte'],
  title: ['eq', 'contains', 'ne', 'ncontains'],
  path: ['contains', 'ncontains', 'in', 'nin'],
  similar: ['in', 'nin'],
  person: ['in', 'nin'],
  studio: ['eq', 'contains', 'ne', 'ncontains', 'in', 'nin'],
  collection: ['eq', 'contains', 'ne', 'ncontains', 'in', 'nin'],
}

// A condition's list value typed as text: its parts separated by commas, numbers when every
// part is digits and numbers are wanted (person ids), else the texts.
export function listOf(text: string, numbers: boolean): (string | number)[] {
  const parts = text.split(',').map((s) => s.trim()).filter(Boolean)
  if (numbers && parts.length && parts.every((p) => /^\d+$/.test(p))) return parts.map(Number)
  return parts
}
