// The form components every page draws its forms, lists and buttons with (docs/admin-pages.md).
export { default as DataTable } from './DataTable.vue'
export { default as EmptyState } from './EmptyState.vue'
export { default as FilePicker } from './FilePicker.vue'
export { default as FolderPicker } from './FolderPicker.vue'
export { default as FormButton } from './FormButton.vue'
export { default as FormField } from './FormField.vue'
export { default as FormSelect } from './FormSelect.vue'
