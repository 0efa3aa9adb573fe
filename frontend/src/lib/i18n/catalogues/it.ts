// Filled in with the translations; missing keys show in English.
const messages: Record<string, string> = {};
export default messages;
